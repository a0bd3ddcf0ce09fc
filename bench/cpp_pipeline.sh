#!/usr/bin/env bash
# What a user would write without dovra-elf: the preprocessor lists each
# source's includes (cpp -M -MG), then sha256sum hashes them, one line a source.
#
# usage: cpp_pipeline.sh SOURCE...
set -euo pipefail
for source in "$@"; do
  cpp -M -MG "$source" | sed -e 's/^[^:]*://' -e 's/\\$//' | tr ' ' '\n' | sed '/^$/d' | xargs sha256sum |
    sha256sum | sed "s|-\$|$source|"
done

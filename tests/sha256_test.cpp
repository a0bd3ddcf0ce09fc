// SHA-256 against the FIPS 180-4 example messages.
#include <gtest/gtest.h>

#include <dovra_elf/lib.hpp>
#include <string>

namespace {

// Checks the digest class against published example values, then against itself. This helper
// hashes a whole message in one update and serves as the reference for the tests that split, move
// or copy a digest. Those tests rely on finalize() returning the object to its initial state, so
// one object can hash several messages in turn.
std::string sha256(std::string_view message) {
  dovra_elf::Sha256 digest;
  digest.update(message);
  return dovra_elf::Sha256::hex(digest.finalize());
}

TEST(Sha256, FipsExamples) {
  EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes, the 0x80 marker and the 8-byte length make 65, one more than a block holds, so
  // the padding spills into a second block.
  EXPECT_EQ(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PiecesOfAnyLengthGiveTheDigestOfTheWhole) {
  const std::string message(1'000'000, 'a');
  dovra_elf::Sha256 digest;
  std::size_t done = 0;
  // The sizes run 0, 13, 104, 741, 1101 and so on, below 4099, so updates start and end at varied
  // offsets within a block. The first one feeds an empty piece.
  for (std::size_t piece = 0; done < message.size(); piece = (piece * 7 + 13) % 4099) {
    const std::size_t n = std::min(piece, message.size() - done);
    digest.update(std::span(reinterpret_cast<const std::uint8_t*>(message.data()) + done, n));
    done += n;
  }
  EXPECT_EQ(dovra_elf::Sha256::hex(digest.finalize()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, FinalizeStartsAfreshAndMovesKeepTheState) {
  dovra_elf::Sha256 digest;
  digest.update("ab");
  dovra_elf::Sha256 moved = std::move(digest);
  moved.update("c");
  EXPECT_EQ(dovra_elf::Sha256::hex(moved.finalize()), sha256("abc"));
  EXPECT_EQ(dovra_elf::Sha256::hex(moved.finalize()), sha256(""));
}

TEST(Sha256, AMovedFromDigestIsFreshAndACopyGoesOnAlone) {
  dovra_elf::Sha256 digest;
  digest.update("ab");
  dovra_elf::Sha256 copy = digest;
  dovra_elf::Sha256 moved = std::move(digest);
  digest.update("abc");  // NOLINT(bugprone-use-after-move): a moved-from digest is fresh
  EXPECT_EQ(dovra_elf::Sha256::hex(digest.finalize()), sha256("abc"));
  dovra_elf::Sha256 assigned;
  assigned = std::move(moved);
  // Move assignment must also leave its source fresh, just as move construction does above.
  EXPECT_EQ(dovra_elf::Sha256::hex(moved.finalize()), sha256(""));  // NOLINT(bugprone-use-after-move)
  copy.update("c");
  // Different endings on the two objects show that the copy shares no state with the one moved
  // onwards.
  assigned.update("x");
  EXPECT_EQ(dovra_elf::Sha256::hex(copy.finalize()), sha256("abc"));
  EXPECT_EQ(dovra_elf::Sha256::hex(assigned.finalize()), sha256("abx"));
}

}  // namespace

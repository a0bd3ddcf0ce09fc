// The error type: kinds, texts, and what an Io error carries.
#include <gtest/gtest.h>

#include <cerrno>
#include <dovra_elf/lib.hpp>
#include <string>

namespace {

using dovra_elf::ElfError;

// Builds errors through the factory functions and checks how they print, compare and expose their
// details. debug() wraps the text in the name of the kind, while message() gives the text alone.
// The typed accessors return a pointer to the details when the kind matches and null when it does
// not, so a caller tests the pointer before reading fields.
TEST(ElfError, DebugTextNamesTheVariantAndEscapesItsText) {
  EXPECT_EQ(ElfError::link("relocation outside section").debug(), R"(Link("relocation outside section"))");
  EXPECT_EQ(ElfError::tool(R"(say "hi" \ bye)").debug(), R"(Tool("say \"hi\" \\ bye"))");
  // The explicit length 8 keeps the trailing NUL in the string; built from the literal alone, it
  // would end before that byte and the \0 escape would go unchecked.
  EXPECT_EQ(ElfError::tool(std::string("a\nb\tc\x01\x7f\0", 8)).debug(), R"(Tool("a\nb\tc\u{1}\u{7f}\0"))");
  EXPECT_EQ(ElfError::object({"bad magic"}).debug(), R"(Object("bad magic"))");
  EXPECT_EQ(ElfError::json({"expected ':'"}).debug(), R"(Json("expected ':'"))");
}

TEST(ElfError, KindsFollowTheDeclaredOrder) {
  EXPECT_EQ(ElfError::io(ENOENT, "open", "/x").kind(), ElfError::Kind::Io);
  EXPECT_EQ(ElfError::object({"m"}).kind(), ElfError::Kind::Object);
  EXPECT_EQ(ElfError::json({"m"}).kind(), ElfError::Kind::Json);
  EXPECT_EQ(ElfError::tool("m").kind(), ElfError::Kind::Tool);
  EXPECT_EQ(ElfError::link("m").kind(), ElfError::Kind::Link);
  // An enumerator inserted before Link would move it off 4 and fail here.
  EXPECT_EQ(static_cast<int>(ElfError::Kind::Link), 4);
  // The texts are equal, so the inequality has to come from the kind.
  EXPECT_NE(ElfError::tool("m"), ElfError::link("m"));
}

TEST(ElfError, IoNamesTheOperationThePathAndTheCause) {
  const ElfError error = ElfError::io(ENOENT, "read", "/tmp/kernels/a \"b\".S");
  ASSERT_NE(error.io_error(), nullptr);
  EXPECT_EQ(error.io_error()->code(), ENOENT);
  EXPECT_EQ(error.io_error()->path(), "/tmp/kernels/a \"b\".S");
  // The path's quotes are escaped once: the Io text is not quoted again as a whole, unlike the
  // text of a Tool or Link error.
  EXPECT_EQ(error.debug(), R"(Io(read "/tmp/kernels/a \"b\".S": No such file or directory (ENOENT)))");
  EXPECT_EQ(ElfError::link("x").io_error(), nullptr);
}

TEST(ElfError, AnIoReasonSaysMoreThanErrno) {
  // The fourth argument takes the place of the system's text for EINVAL, while the code and its
  // symbol stay.
  const ElfError error = ElfError::io(dovra_elf::IoError(EINVAL, "read", "/dev/zero", "not a regular file"));
  EXPECT_EQ(error.io_error()->code(), EINVAL);
  EXPECT_EQ(error.message(), R"(read "/dev/zero": not a regular file (EINVAL))");
  EXPECT_EQ(error.io_error()->message(), "not a regular file");
}

TEST(ElfError, ObjectAndJsonErrorsCarryTheirFields) {
  const ElfError object = ElfError::object({"a.o:(.symtab+0x30): bad (1)", "a.o", 3, 0x30, "bad"});
  ASSERT_NE(object.object_error(), nullptr);
  EXPECT_EQ(object.object_error()->section, 3u);
  EXPECT_EQ(object.object_error()->offset, 0x30u);
  EXPECT_EQ(object.object_error()->reason, "bad");
  EXPECT_EQ(object.json_error(), nullptr);
  // The x delimiter is needed because the text contains a parenthesis followed by a quote, which
  // would end a plain raw string early.
  EXPECT_EQ(object.debug(), R"x(Object("a.o:(.symtab+0x30): bad (1)"))x");
  const ElfError json = ElfError::json({"l.json:2:4: not valid JSON", "l.json", 2, 4, "not valid JSON"});
  ASSERT_NE(json.json_error(), nullptr);
  EXPECT_EQ(json.json_error()->line, 2u);
  EXPECT_EQ(json.json_error()->column, 4u);
  EXPECT_EQ(json.object_error(), nullptr);
  EXPECT_EQ(ElfError::link("x").object_error(), nullptr);
  EXPECT_NE(object, ElfError::object({"a.o:(.symtab+0x30): bad (1)"}));  // the fields take part in ==
}

}  // namespace

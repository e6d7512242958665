// The operating system's error texts in the programs' lower-case wording.
#include "support/os_error.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/read_file.h"

namespace support {
namespace {

TEST(OsErrorText, TheWordsThatMessagesQuote) {
  EXPECT_EQ(osErrorText(ENOENT), "no such file or directory");
  EXPECT_EQ(osErrorText(EACCES), "permission denied");
  EXPECT_EQ(osErrorText(EISDIR), "is a directory");
  EXPECT_EQ(osErrorText(EADDRINUSE), "address already in use");
  EXPECT_EQ(osErrorText(EBADF), "bad file descriptor");
  EXPECT_EQ(osErrorText(EMFILE), "too many open files");
  // Zero, gaps in the numbering and negative numbers have no description, so the number itself is
  // printed.
  EXPECT_EQ(osErrorText(0), "errno 0");
  EXPECT_EQ(osErrorText(41), "errno 41");  // no error has this number
  EXPECT_EQ(osErrorText(-3), "errno -3");
}

// Every description is the C library's with its first letter in lower case,
// so that the table has no typing error.
TEST(OsErrorText, TableIsTheSystemsWordingInLowerCase) {
  // The numbers follow Linux, where 41 and 58 are gaps, and strerror's wording follows the current
  // locale.
  for (int err = 1; err <= 132; ++err) {
    if (err == 41 || err == 58) continue;  // unassigned
    std::string expected = std::strerror(err);
    // tolower is undefined for negative values other than EOF, hence the step through unsigned
    // char. Only the first byte changes, so capitals later in a description stay.
    expected[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(expected[0])));
    EXPECT_EQ(osErrorText(err), expected) << err;
  }
}

TEST(PathError, OperationPathAndDescriptionWithTheOsCode) {
  Error e = pathError("open", "certs/localhost.cert", ENOENT);
  EXPECT_EQ(e.text(), "open certs/localhost.cert: no such file or directory");
  EXPECT_EQ(e.code(), ErrorCode::kOs);
}

TEST(ReadWholeFile, ContentsOrTheFailingCallWithItsReason) {
  // mkdtemp writes the chosen name over the six X characters, so this must be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/read_file_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/f";
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The zero byte in the middle proves that the contents are taken by size and not as a C string.
  std::fwrite("a\0b", 1, 3, f);
  std::fclose(f);

  Result<std::string> read = readWholeFile(file);
  // Stops the test before an absent value would be dereferenced.
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, std::string("a\0b", 3));

  Result<std::string> missing = readWholeFile(std::string(dir) + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + std::string(dir) + "/none: no such file or directory");
  EXPECT_EQ(missing.error().code(), ErrorCode::kOs);

  // A directory can be opened for reading on Linux and fails only at the first read, so the
  // message starts with "read" where the missing file's starts with "open".
  Result<std::string> directory = readWholeFile(dir);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().text(), "read " + std::string(dir) + ": is a directory");
  EXPECT_EQ(directory.error().code(), ErrorCode::kOs);

  // The file has to go first, because rmdir removes only an empty directory.
  std::remove(file.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace support

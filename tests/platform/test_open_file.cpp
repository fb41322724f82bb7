// A file whose UTF-8 path holds characters outside the system's ANSI code
// page (Chinese and Turkish letters at once: no single code page has both)
// opens, is written and read back, and exists under that name.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ProgramFolder.h"

TEST(OpenFileUtf8, APathOutsideTheAnsiCodePageOpens) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  const std::u8string name = u8"通讯监视-ğü.csv";
  const std::filesystem::path file = folder / name;
  const std::u8string utf8 = file.u8string();
  const std::string path(utf8.begin(), utf8.end());

  std::FILE* pFile = OpenFileUtf8(path, "w");
  ASSERT_NE(pFile, nullptr);
  EXPECT_GE(std::fputs("a,b\n", pFile), 0);
  EXPECT_EQ(std::fclose(pFile), 0);
  EXPECT_TRUE(FileExists(path));
  EXPECT_TRUE(std::filesystem::exists(file));

  pFile = OpenFileUtf8(path, "r");
  ASSERT_NE(pFile, nullptr);
  char line[16] = {};
  EXPECT_NE(std::fgets(line, sizeof line, pFile), nullptr);
  EXPECT_STREQ(line, "a,b\n");
  std::fclose(pFile);
  std::filesystem::remove(file);
}

// The Windows platform layer's own rules, run under Wine.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/file_system.hpp"
#include "platform/io_error.hpp"
#include "platform/windows/console_chunk.hpp"
#include "platform/windows/file_io.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/paths.hpp"

namespace converter::platform::windows {
namespace {

TEST(ExtendedPath, EveryNameIsTakenLiterally) {
  const struct {
    // Joined in front only when the path is relative; the D:\other and \\?\C:\kept. rows expect it
    // to be ignored.
    std::wstring base;
    std::wstring path;
    std::wstring expected;
  } cases[] = {
      {L"C:\\work", L".", L"\\\\?\\C:\\work"},
      {L"C:\\work\\", L".\\x.\\a.txt", L"\\\\?\\C:\\work\\x.\\a.txt"},  // the dot stays
      {L"C:\\work", L"./sub/nul.txt", L"\\\\?\\C:\\work\\sub\\nul.txt"},
      {L"C:\\work", L".\\trailing space \\aux.txt", L"\\\\?\\C:\\work\\trailing space \\aux.txt"},
      {L"C:\\", L".", L"\\\\?\\C:\\"},
      {L"\\\\server\\share\\dir", L".\\a.txt", L"\\\\?\\UNC\\server\\share\\dir\\a.txt"},
      {L"\\\\?\\C:\\already\\long", L".\\a", L"\\\\?\\C:\\already\\long\\a"},
      {L"\\\\?\\UNC\\server\\share", L"a", L"\\\\?\\UNC\\server\\share\\a"},
      {L"C:\\work", L"D:\\other\\f.txt", L"\\\\?\\D:\\other\\f.txt"},
      {L"C:\\work\\sub", L"..\\up.txt", L"\\\\?\\C:\\work\\up.txt"},
      {L"C:\\work", L"\\\\?\\C:\\kept.", L"\\\\?\\C:\\kept."},
  };
  for (const auto& c : cases) {
    // The paths are all ASCII, so narrowing them unit by unit for the failure message loses
    // nothing.
    EXPECT_EQ(extended_path(c.base, c.path), c.expected)
        << std::string(c.path.begin(), c.path.end());
  }
}

TEST(ExtendedPath, LongPathsStayWhole) {
  std::wstring path = L".";
  for (int i = 0; i < 100; ++i) path += L"\\folder";
  const std::wstring extended = extended_path(L"C:\\w", path + L"\\a.txt");
  // Each "\folder" adds 7 units and "\a.txt" adds 6, while the leading "." adds none: 8 + 700 + 6
  // = 714, well past the classic 260-unit MAX_PATH.
  EXPECT_EQ(extended.size(), std::wstring(L"\\\\?\\C:\\w").size() + 100 * 7 + 6);
}

TEST(ConsoleChunk, NeverCutsASurrogatePair) {
  std::wstring text(8191, L'a');
  text += L"\xD83D\xDE00";  // one character in two units, across the edge
  text += L"b";
  // A full 8192 units would end on the high surrogate at index 8191, so the chunk stops one short
  // and the pair opens the next one.
  EXPECT_EQ(console_chunk(text, 8192), 8191u);
  EXPECT_EQ(console_chunk(std::wstring_view(text).substr(8191), 8192), 3u);
  // With no pair at the edge, the whole limit is used.
  EXPECT_EQ(console_chunk(std::wstring(9000, L'a'), 8192), 8192u);
}

TEST(OsErrorText, AnUnknownCodeCarriesOneSuffix) {
  const IoError error = IoError::from_os(0x7FFFFFF0);
  const std::string& text = error.display();
  EXPECT_TRUE(text.ends_with(" (os error 2147483632)")) << text;
  // The first and last match coincide only if the suffix appears once.
  EXPECT_EQ(text.find("(os error"), text.rfind("(os error")) << text;
}

TEST(OsErrorText, CLibraryErrorNumbersKeepTheCLibraryText) {
  // errno 11 as a Windows code would read "An attempt was made to load a
  // program with an incorrect format."
  const IoError error =
      IoError::from_error_code(std::make_error_code(std::errc::resource_unavailable_try_again));
  // The expected number is built from EAGAIN, so the text and the suffix both follow the C
  // library's value.
  EXPECT_EQ(error.display(),
            std::generic_category().message(EAGAIN) + " (os error " + std::to_string(EAGAIN) + ")");
  EXPECT_EQ(error.display().find("incorrect format"), std::string::npos) << error.display();
}

// A status that no Win32 error stands for names itself, and never shows a
// placeholder of a message it could not fill in.
TEST(OsErrorText, AnNtStatusWithoutWin32ErrorNamesItself) {
  const IoError error = ntstatus_error(long(0xC0000716));
  EXPECT_NE(error.display().find("NTSTATUS 0xC0000716"), std::string::npos) << error.display();
  EXPECT_EQ(error.display().find("%1"), std::string::npos) << error.display();
  // One line, as a log record is, also where ntdll's text has a title line.
  for (const long status : {long(0xC0000716), long(0xC000007F), long(0x80000016)}) {
    const std::string text = ntstatus_error(status).display();
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  }
}

// A large request to an SMB share can fail for want of the server's
// resources: that is the read's own error, not a want of handles that
// waiting for one given back would mend; and a file larger than one read
// request is read whole, request by request.
TEST(ReadFile, LargeFilesAreReadInBoundedRequestsAndWhole) {
  EXPECT_FALSE(IoError::from_os(ERROR_NO_SYSTEM_RESOURCES).out_of_descriptors());
  EXPECT_TRUE(IoError::from_os(ERROR_TOO_MANY_OPEN_FILES).out_of_descriptors());
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kavo-read-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  std::string content;
  for (std::size_t i = 0; content.size() < READ_CHUNK + READ_CHUNK / 4; ++i) {
    content += "1;1;2024;line " + std::to_string(i) + "\n";
  }
  std::ofstream(dir / "large.txt", std::ios::binary) << content;
  auto tree = os_file_system().open_tree(dir);
  ASSERT_TRUE(tree);
  auto file = (*tree)->open_file("large.txt");
  ASSERT_TRUE(file);
  std::string read(content.size() + 1, '\0');
  const auto got = (*file)->read_at(0, read.data(), read.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, content.size());
  read.resize(*got);
  EXPECT_TRUE(read == content);
  file->reset();
  tree->reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// A file that another program holds without sharing writes, for a moment
// (a virus scanner) or for longer (a spreadsheet that has it open): the
// summary file, the log file and an input are opened once it lets go within
// a second, and fail as before when it does not.
TEST(SharingViolation, AFileHeldForAMomentIsWaitedOut) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kavo-sharing-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  const auto hold = [&](const char* name, std::chrono::milliseconds how_long) {
    Handle held(::CreateFileW((dir / name).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(held.valid());
    return std::thread([held = std::move(held), how_long]() mutable {
      std::this_thread::sleep_for(how_long);
      held.reset();
    });
  };
  FileSystem& fs = os_file_system();
  auto folder = fs.open_output_folder(dir);
  ASSERT_TRUE(folder);
  const auto no_check = [](const Found&) { return std::optional<IoError>(); };
  for (const auto held_for : {std::chrono::milliseconds(300), std::chrono::milliseconds(3000)}) {
    const bool let_go = held_for < std::chrono::seconds(1);
    SCOPED_TRACE(let_go ? "let go after 300 ms" : "held for 3 s");
    std::ofstream(dir / "in.txt") << "1;1;2024;x\n";
    {
      std::thread holder = hold("Zusammenfassung.txt", held_for);
      auto replaced = (*folder)->replace("Zusammenfassung.txt", no_check);
      holder.join();
      ASSERT_EQ(replaced.file.has_value(), let_go);
      if (!let_go) {
        EXPECT_EQ(replaced.file.error().os_code(), ERROR_SHARING_VIOLATION);
      }
    }
    {
      std::thread holder = hold("log.txt", held_for);
      auto created = fs.create(dir / "log.txt");
      holder.join();
      ASSERT_EQ(created.has_value(), let_go);
    }
    {
      // Asked not to wait, even a moment's hold is the open's error.
      std::thread holder = hold("log.txt", held_for);
      auto created = fs.create(dir / "log.txt", WhenHeld::GiveUp);
      holder.join();
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().os_code(), ERROR_SHARING_VIOLATION);
    }
    {
      Handle held(::CreateFileW((dir / "in.txt").wstring().c_str(), GENERIC_READ, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(held.valid());
      std::thread holder([&] {
        std::this_thread::sleep_for(held_for);
        held.reset();
      });
      auto tree = fs.open_tree(dir);
      ASSERT_TRUE(tree);
      auto input = (*tree)->open_file("in.txt");
      holder.join();
      ASSERT_EQ(input.has_value(), let_go);
      if (!let_go) {
        EXPECT_EQ(input.error().os_code(), ERROR_SHARING_VIOLATION);
      }
    }
  }
  folder->reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// A file is one file to the listing, to the read and to the replacing, the
// two names of a hard link too, and a file made new tells which it is: the
// write phase compares what the read phase took and wrote with this.
TEST(FileIdentity, TheListingTheReadAndTheReplacingAgree) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kavo-identity-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a.txt") << "1;1;2024;x\n";
  std::filesystem::create_hard_link(dir / "a.txt", dir / "b.txt");
  FileSystem& fs = os_file_system();
  auto tree = fs.open_tree(dir);
  ASSERT_TRUE(tree);
  auto listing = (*tree)->open_listing({});
  ASSERT_TRUE(listing);
  std::map<std::wstring, std::optional<FileIdentity>> listed;
  while (auto entry = (*listing)->next()) {
    if (!*entry) break;
    listed[(*entry)->name] = (*entry)->identity;
  }
  auto read = (*tree)->open_file("a.txt");
  ASSERT_TRUE(read);
  const std::optional<FileIdentity> identity = (*read)->identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(listed[L"a.txt"], identity);
  EXPECT_EQ(listed[L"b.txt"], identity);
  read->reset();
  auto folder = fs.open_output_folder(dir);
  ASSERT_TRUE(folder);
  std::optional<Found> found;
  auto replaced = (*folder)->replace("b.txt", [&](const Found& f) {
    found = f;
    return std::optional<IoError>();
  });
  ASSERT_TRUE(replaced.file);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->identity, identity);
  EXPECT_FALSE(found->outside);
  EXPECT_EQ(replaced.identity, identity);
  replaced.file->reset();
  auto made = (*folder)->replace("new.txt", [](const Found&) { return std::optional<IoError>(); });
  ASSERT_TRUE(made.file);
  EXPECT_FALSE(made.existed);
  made.file->reset();
  auto again = (*tree)->open_file("new.txt");
  ASSERT_TRUE(again);
  EXPECT_EQ(made.identity, (*again)->identity());
  again->reset();
  folder->reset();
  tree->reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace converter::platform::windows

// Another program that holds a file as Excel holds one it shows: opened
// with share mode 0, so that no other program may open it meanwhile. The
// end-to-end tests run it under Wine beside the converter or the launcher.
//   hold_file.exe --hold PATH   opens PATH (made when missing), prints
//                        "held" and a line break, and holds it until its
//                        standard input ends; exit status 1 when PATH cannot
//                        be held
//   (any other arguments) exit status 2 at once: under another name (find.exe
//                        earlier in PATH) it is a program that is not the
//                        system's own
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3 || std::wcscmp(argv[1], L"--hold") != 0) return 2;
  HANDLE held = ::CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  char rest[256];
  while (std::fgets(rest, sizeof rest, stdin) != nullptr) {
  }
  ::CloseHandle(held);
  return 0;
}

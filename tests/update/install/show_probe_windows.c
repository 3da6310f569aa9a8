/* A stand-in installer for the hand-off tests under Wine: a GUI program that records the
 * show value it was started with (its startup information's wShowWindow when
 * STARTF_USESHOWWINDOW is set, else "none") in the file the environment variable
 * TSY_TEST_INSTALLER_RECORD names, written beside it and renamed into place. C and the
 * system's own libraries only: the hand-off starts it from a folder of its own. */
#include <windows.h>

#include <stdio.h>

int main(void) {
  STARTUPINFOW startup = {0};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  char text[16] = "none";
  if (startup.dwFlags & STARTF_USESHOWWINDOW) snprintf(text, sizeof text, "%u", (unsigned)startup.wShowWindow);

  wchar_t record[MAX_PATH], part[MAX_PATH + 8];
  const DWORD length = GetEnvironmentVariableW(L"TSY_TEST_INSTALLER_RECORD", record, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 1;
  swprintf(part, MAX_PATH + 8, L"%ls.part", record);
  HANDLE file = CreateFileW(part, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, text, (DWORD)strlen(text), &written, NULL);
  CloseHandle(file);
  return ok && MoveFileW(part, record) ? 0 : 1;
}

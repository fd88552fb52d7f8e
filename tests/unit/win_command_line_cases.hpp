#pragma once
// Arguments whose quoting has to survive the Microsoft C runtime's parser, shared by the native
// test (against a re-implementation of the parser) and the Windows test program (against the
// system's own parser and a real child process).
#include <string>
#include <vector>

namespace tavrel::platform::win::cases {

inline const std::vector<std::wstring> kQuotedArguments = {
    L"plain",
    L"",
    L"two words",
    L"say \"hi\"",
    L"C:\\dir\\",
    L"C:\\dir with space\\",
    L"back\\\\\"slash",
    L"tab\there",
    L"\"",
    L"\\\\server\\share name\\\\",
    L"Zo\u00eb & \u4ee3\u7406 %PATH% ^|",
    L"Start-Process -Verb RunAs -FilePath 'cmd' -ArgumentList '/c echo elevated'"};

// The executable the Run value points at, with the blanks that make the quotes necessary.
inline const std::wstring kInstalledExecutable = L"C:\\Program Files\\Tavrel\\tavrel.exe";
inline const std::wstring kRunValueData = L"\"C:\\Program Files\\Tavrel\\tavrel.exe\" --minimized";

}  // namespace tavrel::platform::win::cases

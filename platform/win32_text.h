/*
 * Each conversion makes its Win32 call twice, first for the length and then to fill a string of
 * exactly that length; error texts are fetched as UTF-16 and come back through the same
 * conversion.
 */
#pragma once
// UTF-8 <-> UTF-16 conversion and error texts for the Win32 side. Include after <windows.h>.

#include <string>

namespace brellow {

inline std::wstring utf8ToWide(const std::string& text) {
  // The conversion call takes a length of 0 as an error, so empty text is answered before it.
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

inline std::string wideToUtf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                      nullptr, nullptr);
  return text;
}

// The system's message for a Win32 error code, without the trailing line break.
inline std::string lastErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // A code the system has no text for still gives a readable line, its number after "error".
  std::wstring text = n && buffer ? std::wstring(buffer, n) : L"error " + std::to_wstring(code);
  // The system allocated this buffer; the text is already copied out of it.
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  return wideToUtf8(text);
}

}  // namespace brellow

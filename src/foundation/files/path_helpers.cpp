/*
 * Takes engine paths apart by index arithmetic on string views: lastSeparator finds the last '\'
 * or '/', and extensionStart finds the last '.' unless a separator follows it. Each public helper
 * cuts its result at one of these two positions and copies that slice into a new string, except
 * PathFileNamePart, which returns a view into the caller's text. Extensions are compared ignoring
 * case through TextEqualsIgnoreCase, and some helpers first trim blanks with TrimBlanksView.
 */
#include "foundation/files/path_helpers.h"

#include "foundation/text/collation.h"
#include "foundation/text/string_helpers.h"

namespace brn {

namespace {

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

// The i-- > 0 test runs before the body, so indexes go from size-1 down to 0, and an empty path
// ends at once without wrapping; "a/b\c" gives 3.
size_t lastSeparator(std::string_view path) {
  // A plain backward scan: a file name is short beside its folder, and
  // find_last_of looks each character up in the set through a call.
  for (size_t i = path.size(); i-- > 0;) {
    if (isSeparator(path[i])) return i;
  }
  return std::string_view::npos;
}

// Position of the "." that starts the file name's extension, npos when the
// file name has none. A "." inside a directory name is no extension.
size_t extensionStart(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return dot;
  size_t separator = lastSeparator(name);
  // "dir/file.txt" gives 8, but for "dir.v2/file" the dot at 3 lies before the separator at 6, so
  // npos.
  if (separator != std::string_view::npos && separator > dot) return std::string_view::npos;
  return dot;
}

}  // namespace

// A drive is found anywhere in the text, not only at its start; "C:file" and an empty path both
// count as relative.
bool IsRelativePath(std::string_view path) {
  if (!path.empty() && isSeparator(path[0])) return false;
  return path.find(":\\") == std::string_view::npos && path.find(":/") == std::string_view::npos;
}

std::string ExtractPathDirectory(std::string_view path) {
  size_t separator = lastSeparator(path);
  // A path whose only separator comes first gives an empty directory: "/x" yields "".
  return std::string(separator == std::string_view::npos ? path : path.substr(0, separator));
}

std::string ExtractPathFileName(std::string_view path) {
  return std::string(PathFileNamePart(path));
}

std::string_view PathFileNamePart(std::string_view path) {
  size_t separator = lastSeparator(path);
  // A path ending in a separator has an empty file name: "dir/" yields "".
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

std::string ExtractPathExtension(std::string_view name) {
  size_t dot = extensionStart(name);
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

std::string RemoveFileExtension(std::string_view name, std::string_view ext) {
  size_t dot = extensionStart(name);
  if (dot == std::string_view::npos) return std::string(name);
  // "a.TXT" with ext ".txt" gives "a"; with ext ".dbf" it comes back whole.
  if (!ext.empty() && !TextEqualsIgnoreCase(name.substr(dot), ext)) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string ReplaceFileExtension(std::string_view name, std::string_view newExt) {
  size_t dot = extensionStart(name);
  if (dot == std::string_view::npos) return std::string(name);
  return std::string(name.substr(0, dot)) + std::string(newExt);
}

std::string AppendFileExtension(std::string_view name, std::string_view oldExt,
                                std::string_view newExt) {
  std::string_view base = TrimBlanksView(name);
  size_t dot = extensionStart(base);
  // "name.dbf" with oldExt ".dbf" and newExt ".bak" gives "name.bak", but "name.txt" gives
  // "name.txt.bak".
  if (!oldExt.empty() && dot != std::string_view::npos &&
      TextEqualsIgnoreCase(base.substr(dot), oldExt)) {
    base = base.substr(0, dot);
  }
  return std::string(base) + std::string(newExt);
}

std::string AddTrailingBackslash(std::string_view path) {
  std::string result(TrimBlanksView(path));
  if (result.empty() || isSeparator(result.back())) return result;
  size_t separator = lastSeparator(result);
  // Copies the path's last separator: "C:/data" gets '/', "data" gets '\'.
  result += separator == std::string::npos ? '\\' : result[separator];
  return result;
}

std::string RemoveTrailingBackslash(std::string_view path) {
  std::string_view result = TrimBlanksView(path);
  // Only one separator goes: "a//" gives "a/".
  if (!result.empty() && isSeparator(result.back())) result.remove_suffix(1);
  return std::string(result);
}

std::string ExtractBaseFileName(std::string_view path, std::string_view ext) {
  return RemoveFileExtension(ExtractPathFileName(path), ext);
}

std::string JoinFolderPath(std::string_view folder, std::string_view name,
                           std::string_view extension) {
  std::string path;
  path.reserve(folder.size() + name.size() + extension.size());
  path.append(folder).append(name).append(extension);
  return path;
}

}  // namespace brn

// Lexical path handling: nothing here looks at the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace varo {

// The shortest path equal to path by purely lexical processing: repeated
// slashes become one, "." elements go, each ".." removes the element before
// it (a ".." at the top of an absolute path is dropped), no trailing slash.
// The empty path cleans to ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result; all parts empty
// gives the empty text.
std::string joinPath(std::initializer_list<std::string_view> parts);

// Every element but the last, cleaned ("." when there is none).
std::string dirName(std::string_view path);

// The last element after trailing slashes are removed ("." for an empty
// path, "/" for a path of slashes).
std::string baseName(std::string_view path);

}  // namespace varo

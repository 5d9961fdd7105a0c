/*
 * Sorts command-line arguments into switches, options with values and operands, for a caller that
 * supplies the names it accepts. Reading stops at the first argument that is not an option, or
 * just past "--", and the rest become operands unread. A repeated option keeps its last value.
 */
#include <algorithm>

#include "cmd/varo-release/release.h"
#include "internal/base/text.h"

namespace varo::release {

Result<Args> parseArgs(const std::vector<std::string>& args,
                       const std::vector<std::string>& allowed,
                       const std::vector<std::string>& switches) {
  Args out;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (std::find(switches.begin(), switches.end(), name) != switches.end()) {
      if (hasValue) return fail("option -" + name + " takes no value");
      out.switches.insert(name);
      continue;
    }
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return fail("unknown option " + quote(arg));
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("option -" + name + " needs a value");
      // Taken as it stands, even with a leading dash: "-o -x" gives o the value "-x".
      value = args[++i];
    }
    out.options[name] = value;
  }
  out.operands.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

}  // namespace varo::release

/*
 * Parses flags, dispatches commands and renders help. Run() calls setup() once to add the help
 * command and global --help/--version, parses global flags up to the first positional word, then
 * hands the rest to the named command; runCommand moves that command's flags ahead of its
 * arguments, parses them with a private --help added, and calls the action. Flags write through
 * pointers into caller-owned storage, so values are set before the action runs. Every help text
 * uses tabs between cells and is aligned by TabFormat in write().
 */
#include "app/cli.h"

#include <algorithm>
#include <ctime>
#include <functional>

#include "utils/text.h"

namespace cli {

namespace {

// Splits the usage into the placeholder (the first word in backquotes) and the usage with
// the backquotes removed.
void unquoteUsage(const std::string& usage, std::string* placeholder, std::string* text) {
  // Only the first pair of backquotes counts: "`FQDN` to login" gives placeholder "FQDN" and text
  // "FQDN to login"; a lone backquote leaves the placeholder empty and the text unchanged.
  size_t i = usage.find('`');
  if (i != std::string::npos) {
    size_t j = usage.find('`', i + 1);
    if (j != std::string::npos) {
      *placeholder = usage.substr(i + 1, j - i - 1);
      *text = usage.substr(0, i) + *placeholder + usage.substr(j + 1);
      return;
    }
  }
  placeholder->clear();
  *text = usage;
}

// Only these spellings are accepted; any other value returns false and leaves *out as it was.
bool parseBool(const std::string& v, bool* out) {
  static const char* t[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* f[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* s : t) {
    if (v == s) {
      *out = true;
      return true;
    }
  }
  for (const char* s : f) {
    if (v == s) {
      *out = false;
      return true;
    }
  }
  return false;
}

// A flag matches by any of its comma-separated names; when names repeat, the earlier flag wins.
const Flag* lookup(const std::vector<Flag>& flags, const std::string& name) {
  for (const Flag& f : flags) {
    for (const std::string& n : f.Names()) {
      if (n == name) return &f;
    }
  }
  return nullptr;
}

// Moves a command's flags (and the values of its value flags) in front of its other
// arguments, so that "run x --reset" sets --reset; nothing after "--" moves.
std::vector<std::string> reorderArgs(const std::vector<Flag>& flags, const std::vector<std::string>& args) {
  // Example: "x --session abc --reset" becomes "--session abc --reset x". A value flag without "="
  // takes the next argument along; bool and unknown flags take none, and a trailing value flag
  // moves alone so ParseFlags reports its missing argument.
  std::vector<std::string> flagArgs, rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // "--" and everything after it stay in order at the end, so ParseFlags still stops there.
      rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      flagArgs.push_back(a);
      std::string name = a.substr(a[1] == '-' ? 2 : 1);
      if (name.find('=') == std::string::npos) {
        const Flag* f = lookup(flags, name);
        if (f != nullptr && f->kind != FlagKind::Bool && i + 1 < args.size()) {
          flagArgs.push_back(args[++i]);
        }
      }
      continue;
    }
    rest.push_back(a);
  }
  flagArgs.insert(flagArgs.end(), rest.begin(), rest.end());
  return flagArgs;
}

// ShowCommandHelp passes a null destination, since that copy is only printed.
Flag helpFlag(bool* dest) { return Flag::Bool("help, h", "show help", dest); }

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é", two bytes, counts as
// one column.
size_t runeCount(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

Flag Flag::Bool(std::string name, std::string usage, bool* dest) {
  Flag f;
  f.name = std::move(name);
  f.kind = FlagKind::Bool;
  f.usage = std::move(usage);
  f.bool_dest = dest;
  return f;
}

Flag Flag::String(std::string name, std::string usage, std::string* dest, std::string def) {
  Flag f;
  f.name = std::move(name);
  f.kind = FlagKind::String;
  f.usage = std::move(usage);
  f.default_value = std::move(def);
  f.string_dest = dest;
  return f;
}

Flag Flag::StringSlice(std::string name, std::string usage, std::vector<std::string>* dest) {
  Flag f;
  f.name = std::move(name);
  f.kind = FlagKind::StringSlice;
  f.usage = std::move(usage);
  f.slice_dest = dest;
  return f;
}

std::vector<std::string> Flag::Names() const {
  std::vector<std::string> names;
  size_t start = 0;
  // "help, h" yields {"help", "h"}; parts are trimmed and empty ones dropped, so "a,,b" gives
  // {"a", "b"}.
  while (start <= name.size()) {
    size_t comma = name.find(',', start);
    std::string part =
        utils::TrimSpace(name.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!part.empty()) names.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

// For run's --mode this gives "--mode value", a tab, then the usage followed by the default "tune"
// passed through utils::Quote.
std::string Flag::Help() const {
  std::string placeholder, text;
  unquoteUsage(usage, &placeholder, &text);
  std::string def;
  if (kind == FlagKind::String && !default_value.empty()) def = " (default: " + utils::Quote(default_value) + ")";
  if (kind != FlagKind::Bool && placeholder.empty()) placeholder = "value";
  // Bool flags never show a placeholder, even with a backquoted word, though the backquotes are
  // still removed from the text.
  if (kind == FlagKind::Bool) placeholder.clear();
  std::string names;
  std::vector<std::string> ns = Names();
  for (size_t i = 0; i < ns.size(); ++i) {
    if (i > 0) names += ", ";
    // One-letter names take a single dash, so "help, h" is listed as "--help, -h".
    names += (ns[i].size() == 1 ? "-" : "--") + ns[i];
    if (!placeholder.empty()) names += " " + placeholder;
  }
  return names + "\t" + utils::TrimSpace(text + def);
}

bool Command::HasName(const std::string& n) const {
  if (n == name) return true;
  return std::find(aliases.begin(), aliases.end(), n) != aliases.end();
}

utils::Error ParseFlags(const std::vector<Flag>& flags, const std::vector<std::string>& args,
                        std::vector<std::string>* rest, std::vector<std::string>* given) {
  // A parsed flag set starts from the defaults; a command that is not run leaves its
  // destinations as they were.
  for (const Flag& f : flags) {
    // Only String destinations are reset; bool and slice destinations keep earlier values, and a
    // slice gains new values after its old ones.
    if (f.kind == FlagKind::String && f.string_dest != nullptr) *f.string_dest = f.default_value;
  }
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // Parsing stops at the first argument that is not a flag, a lone "-" included, leaving it and
    // everything after it in rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return utils::Error("bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }
    const Flag* f = lookup(flags, name);
    if (f == nullptr) {
      if (name == "help" || name == "h") return utils::Error("flag: help requested");
      return utils::Error("flag provided but not defined: -" + name);
    }
    // a flag given twice is still one flag set
    if (given != nullptr && std::find(given->begin(), given->end(), f->Names().front()) == given->end()) {
      given->push_back(f->Names().front());
    }
    if (f->kind == FlagKind::Bool) {
      bool b = true;
      // A bool takes a value only after "=": "--reset=false" clears it, while "--reset false" sets
      // it and leaves "false" to end the flags.
      if (hasValue && !parseBool(value, &b)) {
        return utils::Error("invalid boolean value " + utils::Quote(value) + " for -" + name + ": parse error");
      }
      if (f->bool_dest != nullptr) *f->bool_dest = b;
      continue;
    }
    // The next argument is the value even when it starts with '-': "--session --reset" sets the
    // session to "--reset".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return utils::Error("flag needs an argument: -" + name);
    if (f->kind == FlagKind::String) {
      if (f->string_dest != nullptr) *f->string_dest = value;
    } else if (f->slice_dest != nullptr) {
      // Each occurrence appends: "--knobs a.yaml --knobs b.yaml" adds both, in that order.
      f->slice_dest->push_back(value);
    }
  }
  if (rest != nullptr) rest->assign(args.begin() + static_cast<long>(i), args.end());
  return utils::Error();
}

std::string TabFormat(const std::string& text) {
  constexpr size_t kMinWidth = 1, kPadding = 2;
  // lines of cells; the last cell of a line takes no part in the columns
  std::vector<std::vector<std::string>> lines;
  std::vector<std::string> cur(1);
  for (char c : text) {
    if (c == '\t') {
      cur.emplace_back();
    } else if (c == '\n') {
      lines.push_back(std::move(cur));
      cur.assign(1, std::string());
    } else {
      cur.back() += c;
    }
  }
  // Text not ending in a newline leaves a non-empty last line; it is kept and later printed
  // without a newline, so the output ends as the input did.
  bool trailing = !(cur.size() == 1 && cur[0].empty());
  if (trailing) lines.push_back(cur);

  std::string out;
  std::vector<size_t> widths;
  auto writeLines = [&](size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const auto& line = lines[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out += line[j];
        // Only columns with a fixed width are padded, counted in code points; the last cell of a
        // line is never padded.
        if (j < widths.size()) {
          size_t w = runeCount(line[j]);
          if (widths[j] > w) out.append(widths[j] - w, ' ');
        }
      }
      if (!(trailing && i + 1 == lines.size())) out += '\n';
    }
  };
  // Formats lines [line0, line1) whose columns left of widths.size() are known: each block of
  // consecutive lines that has the next column fixes that column's width, recursively.
  std::function<void(size_t, size_t)> format = [&](size_t line0, size_t line1) {
    // Example: for "a\tbb\nccc\td\nx\n" the first two lines form a block for column 0 of width
    // max(1, 1+2, 3+2) = 5, giving "a    bb" and "ccc  d"; "x" has no tab and ends the block.
    size_t column = widths.size();
    for (size_t t = line0; t < line1; ++t) {
      if (column + 1 >= lines[t].size()) continue;
      writeLines(line0, t);
      line0 = t;
      size_t width = kMinWidth;
      for (; t < line1; ++t) {
        if (column + 1 >= lines[t].size()) break;
        width = std::max(width, runeCount(lines[t][column]) + kPadding);
      }
      widths.push_back(width);
      format(line0, t);
      // The width is dropped after its block, so a later block of the same column measures its
      // own.
      widths.pop_back();
      line0 = t;
    }
    writeLines(line0, line1);
  };
  format(0, lines.size());
  return out;
}

std::string TimeText(long long sec, long nsec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm;
  localtime_r(&t, &tm);
  char base[64];
  std::strftime(base, sizeof base, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = base;
  // Trailing zeros of the nine-digit fraction are cut, so 500000000 ns prints ".5"; zero prints no
  // fraction.
  if (nsec > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09ld", nsec);
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += f;
  }
  // tm_gmtoff holds seconds east of UTC: -18000 prints "-0500", 19800 prints "+0530".
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char zone[32];
  std::snprintf(zone, sizeof zone, " %c%02ld%02ld ", sign, off / 3600, (off % 3600) / 60);
  out += zone;
  out += (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') ? tm.tm_zone : "UTC";
  return out;
}

void App::setup() {
  // Runs once; help comes after the application's own commands, and --version/-v is added only
  // when a version text is set.
  if (set_up_) return;
  set_up_ = true;
  Command help;
  help.name = "help";
  help.aliases = {"h"};
  help.usage = "Shows a list of commands or help for one command";
  help.args_usage = "[command]";
  help.action = [](Context& ctx) -> utils::Error {
    // "help" alone shows the application help, "help run" that command's; an unknown topic's
    // status 3 is passed on through the context.
    RunResult r = ctx.app->ShowHelpTopic(ctx.args.empty() ? std::string() : ctx.args[0]);
    ctx.exit_code = r.exit_code;
    return r.err;
  };
  commands.push_back(help);
  flags_.push_back(helpFlag(&help_));
  if (!version.empty()) flags_.push_back(Flag::Bool("version, v", "print the version", &version_flag_));
}

const Command* App::Find(const std::string& n) const {
  for (const Command& c : commands) {
    if (c.HasName(n)) return &c;
  }
  return nullptr;
}

void App::ShowAppHelp() {
  setup();
  std::string t = "NAME:\n   " + name;
  if (!usage.empty()) t += " - " + usage;
  t += "\n\nUSAGE:\n   ";
  if (!usage_text.empty()) {
    t += usage_text;
  } else {
    t += help_name + " [global options] command [command options] [arguments...]";
  }
  if (!version.empty()) t += "\n\nVERSION:\n   " + version;
  if (!description.empty()) t += "\n\nDESCRIPTION:\n   " + description;
  t += "\n\nCOMMANDS:";
  // Each command line is name and aliases, a tab, then its usage, so TabFormat aligns the usages
  // of consecutive commands.
  for (const Command& c : commands) {
    t += "\n   " + c.name;
    for (const std::string& a : c.aliases) t += ", " + a;
    t += "\t" + c.usage;
  }
  t += "\n\nGLOBAL OPTIONS:\n   ";
  for (size_t i = 0; i < flags_.size(); ++i) {
    if (i > 0) t += "\n   ";
    t += flags_[i].Help();
  }
  t += "\n";
  write(t);
}

void App::write(const std::string& help_text) {
  std::string text = TabFormat(help_text);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

RunResult App::ShowHelpTopic(const std::string& topic) {
  if (ShowCommandHelp(topic, false)) return {};
  std::string msg = "No help topic for '" + topic + "'";
  std::fprintf(err, "%s\n", msg.c_str());
  std::fflush(err);
  return {utils::Error(msg), 3};
}

bool App::ShowCommandHelp(const std::string& command, bool running) {
  setup();
  if (command.empty()) {
    ShowAppHelp();
    return true;
  }
  const Command* c = Find(command);
  if (c == nullptr) return false;
  std::vector<Flag> flags = c->flags;
  if (running) flags.push_back(helpFlag(nullptr));
  std::string helpName = help_name + " " + c->name;
  std::string t = "NAME:\n   " + helpName;
  if (!c->usage.empty()) t += " - " + c->usage;
  t += "\n\nUSAGE:\n   ";
  if (!c->usage_text.empty()) {
    t += c->usage_text;
  } else {
    t += helpName;
    if (!flags.empty()) t += " [command options]";
    t += " " + (c->args_usage.empty() ? std::string("[arguments...]") : c->args_usage);
  }
  if (!c->category.empty()) t += "\n\nCATEGORY:\n   " + c->category;
  if (!c->description.empty()) t += "\n\nDESCRIPTION:\n   " + c->description;
  if (!flags.empty()) {
    t += "\n\nOPTIONS:";
    for (const Flag& f : flags) t += "\n   " + f.Help();
  }
  t += "\n";
  write(t);
  return true;
}

void App::ShowVersion() {
  std::fprintf(out, "%s version %s\n", name.c_str(), version.c_str());
  std::fflush(out);
}

RunResult App::runCommand(const Command& c, const std::vector<std::string>& args) {
  bool help = false;
  std::vector<Flag> flags = c.flags;
  // The private --help goes into a copy, so the command's stored flags never change.
  flags.push_back(helpFlag(&help));
  Context ctx;
  ctx.app = this;
  // Reordering lets command flags follow positional arguments; ctx.args gets what remains and
  // ctx.set_flags the distinct flags given.
  utils::Error perr = ParseFlags(flags, reorderArgs(flags, args), &ctx.args, &ctx.set_flags);
  if (perr) {
    // A parse error prints "Incorrect Usage: <error>" and the command's help to standard output,
    // then returns the error with status -1 without running the action.
    std::fprintf(out, "Incorrect Usage: %s\n\n", perr.text().c_str());
    std::fflush(out);
    ShowCommandHelp(c.name, true);
    return {perr, -1};
  }
  if (help) {
    ShowCommandHelp(c.name, true);
    return {};
  }
  if (!c.action) return {};
  utils::Error aerr = c.action(ctx);
  // exit_code stays -1 unless the action set it.
  return {aerr, ctx.exit_code};
}

RunResult App::Run(const std::vector<std::string>& argv) {
  setup();
  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  std::vector<std::string> rest;
  // Global flags are not reordered, so they must precede the command name.
  utils::Error perr = ParseFlags(flags_, args, &rest);
  if (perr) {
    std::fprintf(out, "Incorrect Usage. %s\n\n", perr.text().c_str());
    std::fflush(out);
    ShowAppHelp();
    return {perr, -1};
  }
  // --help wins when both --help and --version are given.
  if (help_) {
    ShowAppHelp();
    return {};
  }
  if (version_flag_) {
    ShowVersion();
    return {};
  }
  if (!rest.empty()) {
    if (const Command* c = Find(rest[0])) {
      return runCommand(*c, std::vector<std::string>(rest.begin() + 1, rest.end()));
    }
    // Like "help <name>": an unknown command is an unknown help topic.
    return ShowHelpTopic(rest[0]);
  }
  // With no command word the application help is shown and the run counts as a success.
  ShowAppHelp();
  return {};
}

}  // namespace cli

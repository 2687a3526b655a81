// The engine's /proc reader: each file as a list of labelled numbers (formats in sdk/engine.h).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "sdk/engine.h"

namespace {

// Labels are only built when asked for: sampling needs the values alone, and making a few
// hundred label texts per sample would cost more than reading the files.
struct Parsed {
  explicit Parsed(bool with_labels) : with_labels(with_labels) {}
  bool with_labels;
  std::vector<std::string> labels;
  std::vector<double> values;
  // make_label runs only when labels are kept, so labels and values stay index-aligned whenever
  // labels is filled.
  template <typename MakeLabel>
  void add(MakeLabel make_label, double value) {
    if (with_labels) labels.push_back(make_label());
    values.push_back(value);
  }
};

template <typename Fn>
void for_each_line(std::string_view content, Fn fn) {
  // For "a\n\nb" this yields "a", "", "b". A trailing newline produces no empty last line, because
  // the loop stops once content is empty.
  while (!content.empty()) {
    size_t end = content.find('\n');
    fn(content.substr(0, end));
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
}

std::vector<std::string_view> lines_of(std::string_view content) {
  std::vector<std::string_view> lines;
  for_each_line(content, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Any run of blanks, tabs or line breaks separates words, and leading or trailing space yields
// nothing. For example, "  cpu0  5 " gives "cpu0" and "5", and an empty line gives no words.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::string str(std::string_view text) { return std::string(text); }

// The words before the colon of a "key: value" line, joined by single blanks ("physical id").
std::string key_before(std::string_view line, size_t colon) {
  std::string key;
  for (auto word : split_words(line.substr(0, colon))) {
    if (!key.empty()) key += ' ';
    key += word;
  }
  return key;
}

// The whole word is a number (strtod's syntax).
bool to_number(std::string_view word, double& value) {
  // Nearly every /proc value is a plain decimal counter: read it directly, exactly as strtod
  // would (below 2^53 every such integer is a double as it is).
  if (!word.empty() && word.size() <= 15) {
    // Fifteen digits stay below 10^15, which is under 2^53, so n neither overflows nor loses
    // precision. A sign, decimal point or exponent leaves i short of the size and falls through to
    // strtod.
    uint64_t n = 0;
    size_t i = 0;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9') n = n * 10 + static_cast<uint64_t>(word[i++] - '0');
    if (i == word.size()) {
      value = static_cast<double>(n);
      return true;
    }
  }
  char buffer[64];
  // Words of 64 characters or more are refused rather than truncated.
  if (word.empty() || word.size() >= sizeof buffer) return false;
  word.copy(buffer, word.size());
  buffer[word.size()] = '\0';
  char* end = nullptr;
  value = std::strtod(buffer, &end);
  // The whole word must be consumed, so "12kB" or "3x" is not a number.
  return end != buffer && *end == '\0';
}

std::string_view strip_colon(std::string_view word) {
  if (!word.empty() && word.back() == ':') word.remove_suffix(1);
  return word;
}

void parse_stat(std::string_view content, Parsed& out) {
  static const char* const kCpuFields[] = {"user", "nice",    "system", "idle",  "iowait",
                                           "irq",  "softirq", "steal",  "guest", "guest_nice"};
  for_each_line(content, [&](std::string_view line) {
    auto words = split_words(line);
    if (words.size() < 2) return;
    double value;
    // This matches both the aggregate "cpu" line and each "cpuN" line. For example, "cpu0 10 2 7"
    // gives cpu0.user=10, cpu0.nice=2 and cpu0.system=7, and numbers past the tenth are ignored.
    if (words[0].substr(0, 3) == "cpu") {
      for (size_t i = 1; i < words.size() && i <= 10; ++i)
        if (to_number(words[i], value)) out.add([&] { return str(words[0]) + "." + kCpuFields[i - 1]; }, value);
    } else if (to_number(words[1], value)) {
      out.add([&] { return str(words[0]); }, value);  // intr and softirq: their first number is the total
    }
  });
}

void parse_interrupts(std::string_view content, Parsed& out) {
  auto lines = lines_of(content);
  if (lines.empty()) return;
  // The header row holds one name per CPU, so its word count is the number of per-CPU columns on
  // each following row.
  size_t cpus = split_words(lines[0]).size();
  for (size_t l = 1; l < lines.size(); ++l) {
    auto words = split_words(lines[l]);
    if (words.empty() || words[0].back() != ':') continue;
    double sum = 0, value;
    size_t counted = 0;
    // Sums at most `cpus` leading numeric columns and stops at the first non-number. With two
    // CPUs, "NMI: 3 4 Non-maskable interrupts" gives NMI=7, and "ERR: 0" gives ERR=0 from its
    // single column.
    for (size_t i = 1; i < words.size() && counted < cpus && to_number(words[i], value); ++i, ++counted) sum += value;
    if (counted > 0) out.add([&] { return str(strip_colon(words[0])); }, sum);
  }
}

void parse_header_pairs(std::string_view content, Parsed& out) {
  auto lines = lines_of(content);
  // Lines are taken in pairs of header and values. For example, "Tcp: RtoAlgorithm RtoMin"
  // followed by "Tcp: 1 200" gives Tcp.RtoAlgorithm=1 and Tcp.RtoMin=200. A pair whose first words
  // differ is skipped whole, and the loop still advances by two lines.
  for (size_t l = 0; l + 1 < lines.size(); l += 2) {
    auto names = split_words(lines[l]);
    auto values = split_words(lines[l + 1]);
    if (names.empty() || values.empty() || names[0] != values[0]) continue;
    std::string_view group = strip_colon(names[0]);
    double value;
    for (size_t i = 1; i < names.size() && i < values.size(); ++i)
      if (to_number(values[i], value)) out.add([&] { return str(group) + "." + str(names[i]); }, value);
  }
}

void parse_sockstat(std::string_view content, Parsed& out) {
  for_each_line(content, [&](std::string_view line) {
    auto words = split_words(line);
    if (words.empty()) return;
    std::string_view group = strip_colon(words[0]);
    double value;
    // Reads alternating name and value words. For example, "TCP: inuse 5 orphan 0" gives
    // TCP.inuse=5 and TCP.orphan=0.
    for (size_t i = 1; i + 1 < words.size(); i += 2)
      if (to_number(words[i + 1], value)) out.add([&] { return str(group) + "." + str(words[i]); }, value);
  });
}

void parse_net_dev(std::string_view content, Parsed& out) {
  static const char* const kFields[] = {
      "rx_bytes", "rx_packets", "rx_errs", "rx_drop", "rx_fifo", "rx_frame", "rx_compressed", "rx_multicast",
      "tx_bytes", "tx_packets", "tx_errs", "tx_drop", "tx_fifo", "tx_colls", "tx_carrier",    "tx_compressed"};
  for_each_line(content, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto name_words = split_words(line.substr(0, colon));
    // The header lines either have no colon or do not have exactly one word before it, so only
    // interface rows such as "  eth0: 100 2 ..." yield values.
    if (name_words.size() != 1) return;
    auto words = split_words(line.substr(colon + 1));
    double value;
    for (size_t i = 0; i < words.size() && i < 16; ++i)
      if (to_number(words[i], value)) out.add([&] { return str(name_words[0]) + "." + kFields[i]; }, value);
  });
}

void parse_diskstats(std::string_view content, Parsed& out) {
  static const char* const kFields[] = {
      "reads_completed",     "reads_merged",       "sectors_read",    "time_reading_ms",   "writes_completed",
      "writes_merged",       "sectors_written",    "time_writing_ms", "ios_in_progress",   "time_io_ms",
      "weighted_time_io_ms", "discards_completed", "discards_merged", "sectors_discarded", "time_discarding_ms",
      "flushes_completed",   "time_flushing_ms"};
  for_each_line(content, [&](std::string_view line) {
    auto words = split_words(line);
    if (words.size() < 4) return;
    double value;
    for (size_t i = 3; i < words.size(); ++i) {
      if (!to_number(words[i], value)) continue;
      // The first three words are major, minor and device name. Counters start at the fourth word,
      // and any beyond the 17 known names are labelled by position: field index 17 becomes
      // "sda.field18".
      size_t field = i - 3;
      out.add([&] { return str(words[2]) + "." + (field < 17 ? kFields[field] : "field" + std::to_string(field + 1)); },
              value);
    }
  });
}

void parse_key_value(std::string_view content, Parsed& out) {
  for_each_line(content, [&](std::string_view line) {
    size_t colon = line.find(':');
    std::vector<std::string_view> words;
    std::string key;
    // With a colon, the key may contain blanks: "MemTotal:   16384 kB" gives MemTotal=16384.
    // Without one, the first word is the key: "pgfault 123" gives pgfault=123. Only the first word
    // after the key is read, and a non-numeric one drops the line.
    if (colon != std::string_view::npos) {
      key = key_before(line, colon);
      if (key.empty()) return;
      words = split_words(line.substr(colon + 1));
    } else {
      words = split_words(line);
      if (words.empty()) return;
      key = str(words[0]);
      words.erase(words.begin());
    }
    double value;
    if (!words.empty() && to_number(words[0], value)) out.add([&] { return key; }, value);
  });
}

Parsed parse(const std::string& path, std::string_view content, bool with_labels = true) {
  Parsed out(with_labels);
  // The parser is chosen by exact path text, and any path not listed here is read as key and value
  // lines.
  if (path == "/proc/stat") {
    parse_stat(content, out);
  } else if (path == "/proc/interrupts" || path == "/proc/softirqs") {
    parse_interrupts(content, out);
  } else if (path == "/proc/net/netstat" || path == "/proc/net/snmp") {
    parse_header_pairs(content, out);
  } else if (path == "/proc/net/sockstat" || path == "/proc/net/sockstat6") {
    parse_sockstat(content, out);
  } else if (path == "/proc/net/dev") {
    parse_net_dev(content, out);
  } else if (path == "/proc/diskstats") {
    parse_diskstats(content, out);
  } else {
    parse_key_value(content, out);
  }
  return out;
}

int64_t cpuinfo_value(const std::string& content, const std::string& key) {
  std::set<std::string> sockets;
  std::set<std::pair<std::string, std::string>> cores;
  int64_t cpus = 0;
  // A "core id" is paired with the latest "physical id" above it, or "0" if none has appeared yet.
  // Two sockets that each report core ids 0 and 1 therefore count as four cores.
  std::string physical = "0";
  for (auto line : lines_of(content)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = key_before(line, colon);
    auto values = split_words(line.substr(colon + 1));
    std::string value = values.empty() ? "" : str(values[0]);
    if (name == "processor") {
      ++cpus;
    } else if (name == "physical id") {
      physical = value;
      sockets.insert(value);
    } else if (name == "core id") {
      cores.emplace(physical, value);
    }
  }
  // If no physical or core id lines are present, sockets and cores count as 1. num_cpus is the
  // plain count of "processor" lines and can be 0.
  if (key == "num_sockets") return sockets.empty() ? 1 : static_cast<int64_t>(sockets.size());
  if (key == "num_cpus") return cpus;
  if (key == "num_cores") return cores.empty() ? 1 : static_cast<int64_t>(cores.size());
  throw RuntimeException("ProcFS: no value " + key + " in /proc/cpuinfo");
}

}  // namespace

struct ProcFS::Impl {
  // Keyed by (path, key). Entries are never removed, so each value is read from the file once per
  // ProcFS object and then reused.
  std::map<std::pair<std::string, std::string>, int64_t> cache;
};

ProcFS::ProcFS() : impl_(new Impl) {}
ProcFS::~ProcFS() { delete impl_; }

// Skipping labels makes this cheaper than get_v_labels. For the same content, both return entries
// in the same order.
std::vector<double> ProcFS::get_v(std::string path) { return parse(path, g_pfs.read(path), false).values; }

std::vector<std::string> ProcFS::get_v_labels(std::string path) { return parse(path, g_pfs.read(path)).labels; }

int64_t ProcFS::get_cached_value(std::string path, std::string key) {
  auto slot = std::make_pair(path, key);
  auto found = impl_->cache.find(slot);
  if (found != impl_->cache.end()) return found->second;
  std::string content = g_pfs.read(path);
  int64_t value;
  if (path == "/proc/cpuinfo") {
    value = cpuinfo_value(content, key);
  } else {
    Parsed parsed = parse(path, content);
    size_t i = 0;
    while (i < parsed.labels.size() && parsed.labels[i] != key) ++i;
    if (i == parsed.labels.size()) throw RuntimeException("ProcFS: no value " + key + " in " + path);
    // The double is truncated toward zero when stored as an integer.
    value = static_cast<int64_t>(parsed.values[i]);
  }
  impl_->cache.emplace(std::move(slot), value);
  return value;
}

#include "alerts/gift_values.h"

#include <algorithm>
#include <charconv>

namespace kestrova::alerts {
namespace {

// Far above any gift the platform sells, far below where a sum of many rows could overflow.
constexpr std::int64_t kMostValue = 1'000'000'000;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

std::vector<std::string_view> Words(std::string_view entry) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < entry.size()) {
    while (i < entry.size() && IsSpace(entry[i])) ++i;
    const std::size_t start = i;
    while (i < entry.size() && !IsSpace(entry[i])) ++i;
    if (i > start) words.push_back(entry.substr(start, i - start));
  }
  return words;
}

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::int64_t> Value(std::string_view text) {
  if (!AllDigits(text)) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > kMostValue) {
    return std::nullopt;
  }
  return value;
}

// The entries of each line, split at ";" only outside a comment, which runs to the line's end
// and may itself hold a ";".
std::vector<std::string_view> EntryTexts(std::string_view text) {
  std::vector<std::string_view> entries;
  std::size_t lineStart = 0;
  while (lineStart <= text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    const std::vector<std::string_view> lineWords = Words(line);
    if (!lineWords.empty() && lineWords[0].starts_with('#')) continue;
    std::size_t start = 0;
    while (start <= line.size()) {
      std::size_t end = line.find(';', start);
      if (end == std::string_view::npos) end = line.size();
      entries.push_back(line.substr(start, end - start));
      start = end + 1;
    }
  }
  return entries;
}

// Why `kind` cannot join `kinds`: one of its gift ids is another kind's already.
std::optional<std::string> TakenId(const std::vector<GiftKind>& kinds, const GiftKind& kind) {
  for (const GiftKind& other : kinds) {
    for (const std::string& id : kind.ids) {
      if (std::find(other.ids.begin(), other.ids.end(), id) != other.ids.end()) {
        return "gift id " + id + " is already " + other.name;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

GiftValues::GiftValues(std::vector<GiftKind> kinds) : m_kinds(std::move(kinds)) {
  Index();
}

void GiftValues::Index() {
  m_byId.clear();
  m_endings.clear();
  for (std::size_t k = 0; k < m_kinds.size(); ++k) {
    for (const std::string& id : m_kinds[k].ids) m_byId[id] = k;
    if (!m_kinds[k].ending.empty()) m_endings.emplace_back(m_kinds[k].ending, k);
  }
  std::stable_sort(m_endings.begin(), m_endings.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

const GiftValues& GiftValues::Carried() {
  // The carried text is part of the build and its test reads it: it always parses.
  static const GiftValues carried = Parse(CarriedGiftValuesText()).value_or(GiftValues());
  return carried;
}

std::optional<GiftValues> GiftValues::Parse(std::string_view text, std::string* why) {
  const auto fail = [why](int entry, const std::string& reason) -> std::optional<GiftValues> {
    if (why != nullptr) *why = "entry " + std::to_string(entry) + ": " + reason;
    return std::nullopt;
  };
  std::vector<GiftKind> kinds;
  int entry = 0;
  for (const std::string_view entryText : EntryTexts(text)) {
    const std::vector<std::string_view> words = Words(entryText);
    if (words.empty()) continue;
    ++entry;
    if (words.size() < 3) return fail(entry, "not NAME VALUE ENDING [GIFT_ID ...]");
    const std::optional<std::int64_t> value = Value(words[1]);
    if (!value) {
      return fail(entry, "not a whole number of 鱼翅 up to 1000000000: " + std::string(words[1]));
    }
    GiftKind kind{.name = std::string(words[0]),
                  .value = *value,
                  .ending = words[2] == "-" ? std::string() : std::string(words[2]),
                  .ids = {}};
    for (std::size_t w = 3; w < words.size(); ++w) {
      if (!AllDigits(words[w])) return fail(entry, "not a gift id: " + std::string(words[w]));
      kind.ids.emplace_back(words[w]);
    }
    std::erase_if(kinds, [&kind](const GiftKind& given) { return given.name == kind.name; });
    if (std::optional<std::string> taken = TakenId(kinds, kind)) return fail(entry, *taken);
    kinds.push_back(std::move(kind));
  }
  return GiftValues(std::move(kinds));
}

GiftValues GiftValues::WithOverrides(const GiftValues& overrides) const {
  std::vector<GiftKind> kinds = m_kinds;
  for (const GiftKind& over : overrides.m_kinds) {
    for (GiftKind& kind : kinds) {
      if (kind.name == over.name) continue;
      std::erase_if(kind.ids, [&over](const std::string& id) {
        return std::find(over.ids.begin(), over.ids.end(), id) != over.ids.end();
      });
    }
    const auto same = std::find_if(kinds.begin(), kinds.end(), [&over](const GiftKind& kind) {
      return kind.name == over.name;
    });
    if (same == kinds.end()) {
      kinds.push_back(over);
    } else {
      *same = over;
    }
  }
  return GiftValues(std::move(kinds));
}

const GiftKind* GiftValues::KindOf(std::string_view giftId, std::string_view giftName) const {
  if (!giftId.empty()) {
    if (const auto found = m_byId.find(std::string(giftId)); found != m_byId.end()) {
      return &m_kinds[found->second];
    }
  }
  // An ending starts with a lead byte, which no continuation byte equals, so a tail of the name
  // that matches it in bytes starts at one of the name's characters.
  for (const auto& [ending, kind] : m_endings) {
    if (giftName.ends_with(ending)) return &m_kinds[kind];
  }
  return nullptr;
}

const GiftKind* GiftValues::Named(std::string_view name) const {
  const auto found = std::find_if(m_kinds.begin(), m_kinds.end(),
                                  [name](const GiftKind& kind) { return kind.name == name; });
  return found == m_kinds.end() ? nullptr : &*found;
}

std::optional<GiftValues> CarriedGiftValuesWith(std::string_view overrides, std::string* why) {
  const std::optional<GiftValues> parsed = GiftValues::Parse(overrides, why);
  if (!parsed) return std::nullopt;
  return GiftValues::Carried().WithOverrides(*parsed);
}

}  // namespace kestrova::alerts

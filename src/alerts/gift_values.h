#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// What a rocket's gift is worth: a table of gift kinds, kept as data (gift_values.txt, compiled
// in) so that a price the platform changes is one line to change, in the source or in the
// user's settings. Pure values; any thread.
namespace kestrova::alerts {

// One kind of gift. Texts are UTF-8.
struct GiftKind {
  std::string name;
  // What one gift of the kind is worth in 鱼翅.
  std::int64_t value = 0;
  // A gift whose id the table does not list is of this kind when its name ends with this; empty
  // for a kind known by its ids only.
  std::string ending;
  // The broadcast's gfid of every gift of the kind, custom-named ones included.
  std::vector<std::string> ids;

  bool operator==(const GiftKind&) const = default;
};

// The table. A gift's id decides first, because custom-named rockets share a kind's price under
// a name of their own; for an id the table does not list, the longest kind ending its name fits
// decides; otherwise the gift's kind, and so its value, is unknown.
class GiftValues {
 public:
  // Knows no gift.
  GiftValues() = default;

  // The table carried in the program (gift_values.txt).
  static const GiftValues& Carried();

  // The table's text: one kind per line or per ";"-separated entry, "NAME VALUE ENDING
  // [GIFT_ID ...]" separated by spaces or tabs, "-" for no ending; blank entries and lines
  // starting with "#" are skipped. A name given twice keeps its last entry. Nothing, with the
  // reason in `why` ("entry 2: ..."), when an entry cannot be read.
  static std::optional<GiftValues> Parse(std::string_view text, std::string* why = nullptr);

  // This table with `overrides` laid over it: an override of a kind's name replaces the whole
  // kind in place, a new name is added, and an id an override lists leaves any other kind.
  GiftValues WithOverrides(const GiftValues& overrides) const;

  // The kind of a gift by its id (the broadcast's gfid) and its name (UTF-8); null when unknown.
  const GiftKind* KindOf(std::string_view giftId, std::string_view giftName) const;
  // The kind called exactly `name`; null when the table has none.
  const GiftKind* Named(std::string_view name) const;

  const std::vector<GiftKind>& Kinds() const { return m_kinds; }

 private:
  explicit GiftValues(std::vector<GiftKind> kinds);
  void Index();

  std::vector<GiftKind> m_kinds;
  std::unordered_map<std::string, std::size_t> m_byId;
  // (ending, kind), longest ending first.
  std::vector<std::pair<std::string, std::size_t>> m_endings;
};

// The carried table with the user's overrides (the text of --gift-values or of the settings
// file's giftValues key) laid over it; nothing, with the reason in `why`, when the overrides
// cannot be read. Empty overrides give the carried table.
std::optional<GiftValues> CarriedGiftValuesWith(std::string_view overrides,
                                                std::string* why = nullptr);

// The carried table's text, as gift_values.txt holds it.
std::string_view CarriedGiftValuesText();

}  // namespace kestrova::alerts

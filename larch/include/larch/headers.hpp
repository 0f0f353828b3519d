#pragma once
// Ordered header lists whose names compare without regard to case.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larch {

/// Compares two header names without regard to ASCII case.
bool headerNameEquals(std::string_view a, std::string_view b) noexcept;

/// One header line.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

/// A response's header list. Names and values live in one buffer that keeps its capacity
/// across `clear`, so refilling it for each response allocates nothing once warm.
class HTTPHeaders {
 public:
  /// The value of the first entry named `name`.
  std::optional<std::string_view> get(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return find(name) != npos; }
  /// Replaces the value of an entry named `name` in place, or appends a new entry.
  void set(std::string_view name, std::string_view value);
  /// Removes every entry named `name`; returns whether there was one.
  bool remove(std::string_view name);
  void clear() noexcept;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  /// The entry at `index`, in list order; valid until the list is next changed.
  HeaderField operator[](std::size_t index) const noexcept;

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  struct Entry {
    std::uint32_t nameOffset;
    std::uint32_t nameLength;
    std::uint32_t valueOffset;
    std::uint32_t valueLength;
  };
  std::size_t find(std::string_view name) const noexcept;
  std::uint32_t store(std::string_view text);

  std::string text_;
  std::vector<Entry> entries_;
};

/// A request's header lines as received; views into the connection's buffer.
class RequestHeaders {
 public:
  /// The value of the first line named `name`.
  std::optional<std::string_view> get(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return get(name).has_value(); }
  std::size_t size() const noexcept { return fields_.size(); }
  const HeaderField& operator[](std::size_t index) const noexcept { return fields_[index]; }
  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }

  void add(std::string_view name, std::string_view value) { fields_.push_back({name, value}); }
  /// Empties the list, keeping its capacity.
  void clear() noexcept { fields_.clear(); }

 private:
  std::vector<HeaderField> fields_;
};

}  // namespace larch

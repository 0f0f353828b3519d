#include "larch/headers.hpp"

#include <algorithm>

namespace larch {

namespace {
constexpr char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool headerNameEquals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::size_t HTTPHeaders::find(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (headerNameEquals(std::string_view(text_).substr(e.nameOffset, e.nameLength), name)) return i;
  }
  return npos;
}

std::uint32_t HTTPHeaders::store(std::string_view text) {
  const auto offset = static_cast<std::uint32_t>(text_.size());
  text_.append(text);
  return offset;
}

std::optional<std::string_view> HTTPHeaders::get(std::string_view name) const noexcept {
  const std::size_t i = find(name);
  if (i == npos) return std::nullopt;
  return std::string_view(text_).substr(entries_[i].valueOffset, entries_[i].valueLength);
}

void HTTPHeaders::set(std::string_view name, std::string_view value) {
  const std::size_t i = find(name);
  if (i != npos) {
    entries_[i].valueOffset = store(value);
    entries_[i].valueLength = static_cast<std::uint32_t>(value.size());
    return;
  }
  const std::uint32_t nameOffset = store(name);
  const std::uint32_t valueOffset = store(value);
  entries_.push_back({nameOffset, static_cast<std::uint32_t>(name.size()), valueOffset,
                      static_cast<std::uint32_t>(value.size())});
}

bool HTTPHeaders::remove(std::string_view name) {
  const auto before = entries_.size();
  std::erase_if(entries_, [&](const Entry& e) {
    return headerNameEquals(std::string_view(text_).substr(e.nameOffset, e.nameLength), name);
  });
  return entries_.size() != before;
}

void HTTPHeaders::clear() noexcept {
  text_.clear();
  entries_.clear();
}

HeaderField HTTPHeaders::operator[](std::size_t index) const noexcept {
  const Entry& e = entries_[index];
  const std::string_view text(text_);
  return {text.substr(e.nameOffset, e.nameLength), text.substr(e.valueOffset, e.valueLength)};
}

std::optional<std::string_view> RequestHeaders::get(std::string_view name) const noexcept {
  for (const HeaderField& f : fields_) {
    if (headerNameEquals(f.name, name)) return f.value;
  }
  return std::nullopt;
}

}  // namespace larch

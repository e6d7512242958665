#include "https/http/header.h"

#include <algorithm>

#include "https/http/field_syntax.h"
#include "https/http/header_recycling.h"
#include "https/http/prepared_fields.h"

namespace https {
namespace {

// Lists up to this many fields are searched from the start.
constexpr size_t kLinearFind = 16;

// Slot arrays of recycled lists, taken by lists that have none yet (an
// HTTP/2 stream's request, a new response), so that a worker in its steady
// state builds headers without heap calls. The limits keep the pool to the
// size of ordinary messages.
constexpr size_t kMaxSpareLists = 256;
constexpr size_t kMaxSpareSlots = 64;    // larger arrays are freed
constexpr size_t kMaxSpareName = 64;     // bytes of a name buffer kept
constexpr size_t kMaxSpareValues = 4;    // values a slot keeps room for
constexpr size_t kMaxSpareValue = 1024;  // bytes of a first-value buffer kept
thread_local std::vector<std::vector<FieldList::value_type>> spareLists;

}  // namespace

FieldList::const_iterator FieldList::lowerBound(std::string_view name) const {
  // Responses mostly set their fields in name order: each one goes last.
  if (count_ == 0 || std::string_view(slots_[count_ - 1].first) < name) return end();
  return std::lower_bound(begin(), end(), name,
                          [](const value_type& field, std::string_view n) { return field.first < n; });
}

FieldList::const_iterator FieldList::find(std::string_view name) const {
  // A message has few fields: comparing lengths first rules most out at once.
  if (count_ <= kLinearFind) {
    for (const_iterator it = begin(); it != end(); ++it) {
      if (it->first.size() == name.size() && std::string_view(it->first) == name) return it;
    }
    return end();
  }
  const_iterator it = lowerBound(name);
  return it != end() && it->first == name ? it : end();
}

FieldList::iterator FieldList::find(std::string_view name) {
  return const_cast<iterator>(std::as_const(*this).find(name));
}

FieldList::iterator FieldList::insertAt(const_iterator pos, std::string_view name) {
  const size_t index = static_cast<size_t>(pos - begin());
  if (slots_.empty() && !spareLists.empty()) {
    slots_ = std::move(spareLists.back());
    spareLists.pop_back();
  }
  if (count_ == slots_.size()) slots_.emplace_back();
  value_type& slot = slots_[count_];
  slot.first.assign(name);  // the values are left for the caller to set
  // The new slot moves from the end to its sorted place, by swaps of the
  // members (cheaper than moves of whole slots through a temporary).
  for (size_t i = count_; i > index; --i) {
    slots_[i].first.swap(slots_[i - 1].first);
    slots_[i].second.swap(slots_[i - 1].second);
  }
  ++count_;
  return begin() + index;
}

std::pair<FieldList::iterator, bool> FieldList::try_emplace(std::string_view name) {
  const_iterator pos = lowerBound(name);
  if (pos != end() && pos->first == name) return {const_cast<iterator>(pos), false};
  iterator field = insertAt(pos, name);
  field->second.clear();
  return {field, true};
}

FieldList::iterator FieldList::slotFor(std::string_view name, bool& inserted) {
  const_iterator pos = lowerBound(name);
  inserted = pos == end() || pos->first != name;
  return inserted ? insertAt(pos, name) : const_cast<iterator>(pos);
}

void FieldList::erase(iterator it) {
  // The slot goes behind the ones in use, keeping its buffers.
  std::rotate(it, it + 1, end());
  --count_;
}

namespace {

// Sets `value` as the only value; a slot refilled this way keeps the buffer
// of its first string from the field it held before.
template <class Value>
void setOnly(std::vector<std::string>& values, Value&& value) {
  values.resize(1);
  values.front() = std::forward<Value>(value);
}

}  // namespace

void FieldList::add(std::string_view name, std::string_view value) {
  bool inserted = false;
  iterator field = slotFor(name, inserted);
  if (inserted)
    setOnly(field->second, value);
  else
    field->second.emplace_back(value);
}

void FieldList::add(std::string_view name, std::string&& value) {
  bool inserted = false;
  iterator field = slotFor(name, inserted);
  if (inserted)
    setOnly(field->second, std::move(value));
  else
    field->second.push_back(std::move(value));
}

void FieldList::set(std::string_view name, std::string_view value) {
  bool inserted = false;
  setOnly(slotFor(name, inserted)->second, value);
}

void FieldList::set(std::string_view name, std::string&& value) {
  bool inserted = false;
  setOnly(slotFor(name, inserted)->second, std::move(value));
}

void FieldList::assign(const FieldList& from) {
  clear();
  for (const value_type& field : from) {
    if (count_ == slots_.size()) slots_.emplace_back();
    value_type& slot = slots_[count_++];
    slot.first.assign(field.first);
    slot.second.resize(field.second.size());
    for (size_t i = 0; i < field.second.size(); ++i) slot.second[i].assign(field.second[i]);
  }
}

void FieldList::recycle() {
  count_ = 0;
  if (slots_.capacity() == 0) return;
  if (spareLists.size() < kMaxSpareLists && slots_.size() <= kMaxSpareSlots) {
    // Not the buffers of a head of a megabyte.
    for (value_type& slot : slots_) {
      if (slot.first.capacity() > kMaxSpareName) slot.first = std::string();
      if (slot.second.capacity() > kMaxSpareValues) {
        slot.second = std::vector<std::string>();
      } else if (!slot.second.empty() && slot.second.front().capacity() > kMaxSpareValue) {
        slot.second.front() = std::string();
      }
    }
    spareLists.push_back(std::move(slots_));
  }
  slots_ = {};
}

const std::string* Header::get(std::string_view name) const {
  CanonicalFieldName key(name);
  auto it = fields().find(key.view());
  if (it == fields().end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

std::string_view Header::value(std::string_view name) const {
  const std::string* v = get(name);
  return v ? std::string_view(*v) : std::string_view();
}

const std::vector<std::string>* Header::values(std::string_view name) const {
  CanonicalFieldName key(name);
  auto it = fields().find(key.view());
  return it == fields().end() ? nullptr : &it->second;
}

bool Header::has(std::string_view name) const {
  CanonicalFieldName key(name);
  return fields().find(key.view()) != fields().end();
}

void Header::set(std::string_view name, std::string_view value) {
  beforeChange();
  CanonicalFieldName key(name);
  fields_.set(key.view(), value);
}

void Header::set(std::string_view name, std::string&& value) {
  beforeChange();
  CanonicalFieldName key(name);
  fields_.set(key.view(), std::move(value));
}

void Header::add(std::string_view name, std::string_view value) {
  beforeChange();
  CanonicalFieldName key(name);
  fields_.add(key.view(), value);
}

void Header::add(std::string_view name, std::string&& value) {
  beforeChange();
  CanonicalFieldName key(name);
  fields_.add(key.view(), std::move(value));
}

void Header::del(std::string_view name) {
  CanonicalFieldName key(name);
  const Map& current = std::as_const(*this).fields();
  if (current.find(key.view()) == current.end()) return;
  beforeChange();  // copies into the kept header, and a prepared set into the own list
  fields_.erase(fields_.find(key.view()));
}

void Header::adopt(std::shared_ptr<const PreparedFields> prepared) {
  if (prepared == nullptr) return;
  if (empty()) {
    keepBeforeChange();
    fields_.clear();
    prepared_ = std::move(prepared);
    return;
  }
  for (const auto& [name, values] : prepared->list()) {
    for (size_t i = 0; i < values.size(); ++i) {
      if (i == 0) {
        fields().set(name, std::string_view(values[i]));
      } else {
        fields().add(name, std::string_view(values[i]));
      }
    }
  }
}

const Header::Map& Header::preparedList() const { return prepared_->list(); }

void Header::ownPreparedFields() {
  fields_.assign(prepared_->list());
  prepared_.reset();
}

void recycleFields(Header& header) {
  header.dropKeep();
  header.clear();  // lets go of a prepared set without copying it
  header.fields().recycle();
}

void addRawField(Header& header, std::string_view canonicalName, std::string_view value) {
  header.fields().add(canonicalName, value);
}

void setRawField(Header& header, std::string_view canonicalName, std::string_view value) {
  header.fields().set(canonicalName, value);
}

}  // namespace https

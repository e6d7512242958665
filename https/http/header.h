// Header fields of a request or response: a flat list of fields (canonical
// name and its values) kept sorted by name in byte order, the order
// responses use. A few fields per message make a sorted array cheaper than a
// tree: one block, lookups by binary search, and the slots of an emptied list
// (with their string buffers) are refilled by the next message. A response's
// header may instead stand on a prepared set of fields that many responses
// share (prepared_fields.h), until it is changed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace https {

class PreparedFields;

// The sorted fields themselves, with the map-like operations the protocol
// code uses on canonical names (no conversion here). Iterators and
// references stay valid until the list gains or loses a field.
class FieldList {
 public:
  using value_type = std::pair<std::string, std::vector<std::string>>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  FieldList() = default;
  FieldList(FieldList&& other) noexcept
      : slots_(std::move(other.slots_)), count_(std::exchange(other.count_, 0)) {
    other.slots_.clear();
  }
  FieldList& operator=(FieldList&& other) noexcept {
    slots_ = std::move(other.slots_);
    count_ = std::exchange(other.count_, 0);
    other.slots_.clear();
    return *this;
  }
  FieldList(const FieldList&) = delete;
  FieldList& operator=(const FieldList&) = delete;

  iterator begin() { return slots_.data(); }
  iterator end() { return slots_.data() + count_; }
  const_iterator begin() const { return slots_.data(); }
  const_iterator end() const { return slots_.data() + count_; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  iterator find(std::string_view name);
  const_iterator find(std::string_view name) const;
  // The field `name`, inserted without values if it is missing.
  std::pair<iterator, bool> try_emplace(std::string_view name);
  void erase(iterator it);
  // Empties the list; the slots and their buffers are kept for reuse.
  void clear() { count_ = 0; }

  // Appends `value` to the field `name`, or sets it as the only value.
  void add(std::string_view name, std::string_view value);
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string&& value);
  void set(std::string_view name, std::string&& value);

  // Makes this list a copy of `from`, refilling the slots it has.
  void assign(const FieldList& from);

  // Hands the slots to the thread's spare lists (see header_recycling.h).
  void recycle();

 private:
  const_iterator lowerBound(std::string_view name) const;
  // A new field `name` at its sorted place `pos`, its values left from the
  // slot's previous use.
  iterator insertAt(const_iterator pos, std::string_view name);
  // The field `name`; `inserted` tells whether it is new (values unset).
  iterator slotFor(std::string_view name, bool& inserted);

  std::vector<value_type> slots_;  // [0, count_) in use, the rest spare
  size_t count_ = 0;
};

class Header {
 public:
  using Map = FieldList;

  Header() = default;
  Header(Header&& other) noexcept
      : fields_(std::move(other.fields_)), prepared_(std::move(other.prepared_)) {}
  Header& operator=(Header&& other) noexcept {
    fields_ = std::move(other.fields_);
    prepared_ = std::move(other.prepared_);
    keep_ = nullptr;
    return *this;
  }
  Header(const Header&) = delete;
  Header& operator=(const Header&) = delete;
  friend void swap(Header& a, Header& b) noexcept {
    std::swap(a.fields_, b.fields_);
    std::swap(a.prepared_, b.prepared_);
  }

  // All of these canonicalise `name` first (see field_syntax.h).
  const std::string* get(std::string_view name) const;  // first value, or null
  std::string_view value(std::string_view name) const;  // first value, or ""
  const std::vector<std::string>* values(std::string_view name) const;
  bool has(std::string_view name) const;
  // A value given as a view (or literal) is copied into the buffer the
  // field's slot kept from its last use; a string is moved in.
  void set(std::string_view name, std::string_view value);
  void set(std::string_view name, std::string&& value);
  void set(std::string_view name, const char* value) { set(name, std::string_view(value)); }
  void add(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string&& value);
  void add(std::string_view name, const char* value) { add(name, std::string_view(value)); }
  void del(std::string_view name);

  // Sets every field of `prepared` as set() would, in one step when the
  // header holds nothing yet: the header then reads its fields from the set
  // itself (kept alive by it) until it is changed, when it copies them in.
  void adopt(std::shared_ptr<const PreparedFields> prepared);
  // The prepared set the header holds unchanged as its only fields, or null.
  const PreparedFields* prepared() const { return prepared_.get(); }

  // Access by a name already in canonical form (no conversion).
  Map& fields() {
    beforeChange();
    return fields_;
  }
  const Map& fields() const { return prepared_ ? preparedList() : fields_; }
  bool empty() const { return fields().empty(); }
  void clear() {
    keepBeforeChange();
    prepared_.reset();
    fields_.clear();
  }

  // Copy on change: after keepOnChange(&keep), the first change made through
  // this header (or a mutable fields() access) first copies the fields as
  // they are now into `keep`. A response uses this for the snapshot taken at
  // the status, which most handlers never change afterwards.
  void keepOnChange(Header* keep) { keep_ = keep; }
  // True while the copy promised by keepOnChange() has not been made.
  bool keepPending() const { return keep_ != nullptr; }
  void dropKeep() { keep_ = nullptr; }

 private:
  const Map& preparedList() const;
  // The copy promised by keepOnChange(); a prepared set is shared, not copied.
  void keepBeforeChange() {
    if (keep_ == nullptr) return;
    Header* keep = keep_;
    keep_ = nullptr;
    keep->prepared_ = prepared_;
    if (prepared_) {
      keep->fields_.clear();
    } else {
      keep->fields_.assign(fields_);
    }
  }
  void beforeChange() {
    keepBeforeChange();
    if (prepared_) ownPreparedFields();
  }
  // Copies the prepared set into the header's own list, which changes then.
  void ownPreparedFields();

  Map fields_;
  std::shared_ptr<const PreparedFields> prepared_;  // when set, the fields; fields_ is empty
  Header* keep_ = nullptr;
};

}  // namespace https

/*
 * Implements the header map and the per-thread pool of map nodes behind it. Deleted or recycled
 * fields hand their nodes to the pool, and insertField draws on it before allocating. The Header
 * methods convert names to canonical form first, whereas the raw functions look them up as given.
 * All threads have their own pool, so it needs no lock.
 */
#include "https/http/header.h"


#include "https/http/field_syntax.h"
#include "https/http/header_recycling.h"

namespace https {
namespace {

// Nodes of emptied maps, reused by later insertions on the same thread.
constexpr size_t kMaxPooledNodes = 1024;
thread_local std::vector<Header::Map::node_type> pooledNodes;

// Inserts a new field `name` holding exactly one value. A pooled node keeps
// the buffer of its first value string, which the assignment refills.
template <class Value>
void insertField(Header::Map& map, std::string_view name, Value&& value) {
  // With an empty pool the field is allocated afresh. Callers have already looked the name up and
  // found it absent; insert would not replace an existing entry.
  if (pooledNodes.empty()) {
    std::vector<std::string> values;
    values.emplace_back(std::forward<Value>(value));
    map.emplace(std::string(name), std::move(values));
    return;
  }
  Header::Map::node_type node = std::move(pooledNodes.back());
  pooledNodes.pop_back();
  // The key of an extracted node may be changed, and assign can reuse its old buffer.
  node.key().assign(name.data(), name.size());
  std::vector<std::string>& values = node.mapped();
  // Drops surplus values left from the node's earlier use, or creates the one slot if the list was
  // empty.
  values.resize(1);
  values.front() = std::forward<Value>(value);
  map.insert(std::move(node));
}

}  // namespace

const std::string* Header::get(std::string_view name) const {
  CanonicalFieldName key(name);
  auto it = fields_.find(key.view());
  // A field with an empty value list gives null here, although has() reports it as present.
  if (it == fields_.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

std::string_view Header::value(std::string_view name) const {
  const std::string* v = get(name);
  return v ? std::string_view(*v) : std::string_view();
}

const std::vector<std::string>* Header::values(std::string_view name) const {
  CanonicalFieldName key(name);
  auto it = fields_.find(key.view());
  return it == fields_.end() ? nullptr : &it->second;
}

bool Header::has(std::string_view name) const {
  CanonicalFieldName key(name);
  return fields_.find(key.view()) != fields_.end();
}

void Header::set(std::string_view name, std::string value) {
  CanonicalFieldName key(name);
  auto it = fields_.find(key.view());
  if (it == fields_.end()) {
    insertField(fields_, key.view(), std::move(value));
    return;
  }
  std::vector<std::string>& values = it->second;
  values.resize(1);
  values.front() = std::move(value);
}

void Header::add(std::string_view name, std::string value) {
  CanonicalFieldName key(name);
  auto it = fields_.find(key.view());
  if (it == fields_.end()) {
    insertField(fields_, key.view(), std::move(value));
    return;
  }
  it->second.push_back(std::move(value));
}

void Header::del(std::string_view name) {
  CanonicalFieldName key(name);
  auto it = fields_.find(key.view());
  if (it == fields_.end()) return;
  if (pooledNodes.size() < kMaxPooledNodes) {
    // The node lives on in the pool, so a pointer obtained earlier from get() or values() would
    // later show another field's data. Such pointers must not be kept past a deletion.
    pooledNodes.push_back(fields_.extract(it));
  } else {
    fields_.erase(it);
  }
}

void recycleFields(Header& header) {
  Header::Map& map = header.fields();
  while (!map.empty() && pooledNodes.size() < kMaxPooledNodes) {
    pooledNodes.push_back(map.extract(map.begin()));
  }
  // Frees whatever did not fit once the pool reached its limit.
  map.clear();
}

void addRawField(Header& header, std::string_view canonicalName, std::string_view value) {
  Header::Map& map = header.fields();
  // A name in another spelling, such as "content-type", would become a separate entry that get()
  // cannot find.
  auto it = map.find(canonicalName);
  if (it == map.end()) {
    insertField(map, canonicalName, value);
    return;
  }
  it->second.emplace_back(value);
}

void setRawField(Header& header, std::string_view canonicalName, std::string_view value) {
  Header::Map& map = header.fields();
  auto it = map.find(canonicalName);
  if (it == map.end()) {
    insertField(map, canonicalName, value);
    return;
  }
  it->second.resize(1);
  it->second.front().assign(value);
}

}  // namespace https

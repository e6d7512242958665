#include "https/http/header.h"

#include <array>

#include "https/http/header_recycling.h"

namespace https {
namespace {

constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kTokenByte = makeTokenTable();

// Writes the canonical form of `name` into `out` (same size); false when the
// name holds a byte that is not a token character (then `out` is unusable).
bool canonicalInto(std::string_view name, char* out) {
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!kTokenByte[c]) return false;
    if (upper && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    out[i] = static_cast<char>(c);
    upper = c == '-';
  }
  return true;
}

// Canonicalises short names on the stack so that lookups do not allocate.
class CanonicalName {
 public:
  explicit CanonicalName(std::string_view name) {
    if (name.size() <= sizeof small_) {
      view_ = canonicalInto(name, small_) ? std::string_view(small_, name.size()) : name;
    } else {
      big_.resize(name.size());
      view_ = canonicalInto(name, big_.data()) ? std::string_view(big_) : name;
    }
  }
  std::string_view view() const { return view_; }

 private:
  char small_[64];
  std::string big_;
  std::string_view view_;
};

// Nodes of emptied maps, reused by later insertions on the same thread.
constexpr size_t kMaxPooledNodes = 1024;
thread_local std::vector<Header::Map::node_type> pooledNodes;

// Inserts a new field `name` holding exactly one value. A pooled node keeps
// the buffer of its first value string, which the assignment refills.
template <class Value>
void insertField(Header::Map& map, std::string_view name, Value&& value) {
  if (pooledNodes.empty()) {
    std::vector<std::string> values;
    values.emplace_back(std::forward<Value>(value));
    map.emplace(std::string(name), std::move(values));
    return;
  }
  Header::Map::node_type node = std::move(pooledNodes.back());
  pooledNodes.pop_back();
  node.key().assign(name.data(), name.size());
  std::vector<std::string>& values = node.mapped();
  values.resize(1);
  values.front() = std::forward<Value>(value);
  map.insert(std::move(node));
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!canonicalInto(name, out.data())) out.assign(name);
  return out;
}

const std::string* Header::get(std::string_view name) const {
  CanonicalName key(name);
  auto it = fields_.find(key.view());
  if (it == fields_.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

std::string_view Header::value(std::string_view name) const {
  const std::string* v = get(name);
  return v ? std::string_view(*v) : std::string_view();
}

const std::vector<std::string>* Header::values(std::string_view name) const {
  CanonicalName key(name);
  auto it = fields_.find(key.view());
  return it == fields_.end() ? nullptr : &it->second;
}

bool Header::has(std::string_view name) const {
  CanonicalName key(name);
  return fields_.find(key.view()) != fields_.end();
}

void Header::set(std::string_view name, std::string value) {
  CanonicalName key(name);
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
  CanonicalName key(name);
  auto it = fields_.find(key.view());
  if (it == fields_.end()) {
    insertField(fields_, key.view(), std::move(value));
    return;
  }
  it->second.push_back(std::move(value));
}

void Header::del(std::string_view name) {
  CanonicalName key(name);
  auto it = fields_.find(key.view());
  if (it == fields_.end()) return;
  if (pooledNodes.size() < kMaxPooledNodes) {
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
  map.clear();
}

void addRawField(Header& header, std::string_view canonicalName, std::string_view value) {
  Header::Map& map = header.fields();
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

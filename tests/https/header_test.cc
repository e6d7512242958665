// The header field list: canonical names, byte order of names, lookups, and
// the reuse of slots between messages (no values of an earlier field may
// show through), plus the copy on change that backs the status snapshot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "https/http/field_syntax.h"
#include "https/http/header.h"
#include "https/http/header_recycling.h"

namespace https {
namespace {

// "Name=v1,v2;Name2=v" in list order.
std::string dump(const Header& h) {
  std::string out;
  for (const auto& [name, values] : h.fields()) {
    if (!out.empty()) out += ';';
    out += name + '=';
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
  }
  return out;
}

TEST(CanonicalFieldName, Forms) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"Content-Type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"cOnTeNt-tYpE", "Content-Type"},
      {"Host", "Host"},
      {"HoST", "Host"},
      {"x-b", "X-B"},
      {"-x--y-", "-X--Y-"},
      {"te", "Te"},
      {"a", "A"},
      {"", ""},
      {"x_y-1a", "X_y-1a"},
      {"Bad Name", "Bad Name"},  // not a token: kept
      {"bad name", "bad name"},
      {"Content-type x", "Content-type x"},  // not a token past the first change
      {std::string(200, 'q') + "-z", "Q" + std::string(199, 'q') + "-Z"},
      {"Q" + std::string(199, 'q'), "Q" + std::string(199, 'q')},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalFieldName(c.in).view(), c.out) << c.in;
}

TEST(FieldValue, ControlBytesAreRefusedWhereverTheyStand) {
  // Every byte value, alone and at each place of a value that spans two
  // words and a tail (the check looks at eight bytes at a time).
  for (int b = 0; b < 256; ++b) {
    const bool allowed = (b >= 0x20 || b == '\t') && b != 0x7f;
    for (size_t length : {1u, 7u, 8u, 9u, 16u, 21u}) {
      for (size_t at = 0; at < length; ++at) {
        std::string value(length, 'v');
        value[at] = static_cast<char>(b);
        EXPECT_EQ(validFieldValue(value), allowed) << "byte " << b << " at " << at << " of " << length;
      }
    }
  }
  // Words of bytes next to the bounds: all allowed.
  EXPECT_TRUE(validFieldValue(""));
  EXPECT_TRUE(validFieldValue("        !!!!!!!!\t\t\t\t\t\t\t\t~~~~~~~~\x80\x80\x80\x80\x80\x80\x80\x80\xff\xff"));
  EXPECT_FALSE(validFieldValue("\t\t\t\t\t\t\t\x1f"));
  EXPECT_FALSE(validFieldValue("~~~~~~~\x7f~"));
}

TEST(Header, NamesInByteOrderWhateverTheOrderOfInsertion) {
  const std::vector<std::vector<std::string>> orders = {
      {"b", "a", "c", "A-B", "a-a"},
      {"c", "b", "a", "a-a", "A-B"},
      {"a-a", "A-B", "a", "b", "c"},
  };
  for (const auto& order : orders) {
    Header h;
    for (const std::string& n : order) h.add(n, n);
    EXPECT_EQ(dump(h), "A=a;A-A=a-a;A-B=A-B;B=b;C=c");
  }
  // Long lists (searched by halves rather than from the start).
  for (size_t count : {15u, 16u, 17u, 40u}) {
    Header h;
    for (size_t i = 0; i < count; ++i) h.add("X-" + std::to_string((i * 7) % count), std::to_string(i));
    std::string previous;
    for (const auto& [name, values] : h.fields()) {
      EXPECT_LT(previous, name);
      previous = name;
    }
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(h.value("x-" + std::to_string((i * 7) % count)), std::to_string(i)) << count;
    }
    EXPECT_FALSE(h.has("X-" + std::to_string(count)));
    EXPECT_FALSE(h.has("X-"));
    h.del("X-0");
    EXPECT_FALSE(h.has("X-0"));
    EXPECT_EQ(h.fields().size(), count - 1);
  }
}

TEST(Header, LookupsSetAddDel) {
  Header h;
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.get("x"), nullptr);
  EXPECT_EQ(h.values("x"), nullptr);
  EXPECT_EQ(h.value("x"), "");
  h.add("x-a", "1");
  h.add("X-A", "2");
  h.set("content-type", "text/css");
  ASSERT_NE(h.get("X-a"), nullptr);
  EXPECT_EQ(*h.get("X-a"), "1");
  EXPECT_EQ(h.values("x-A")->size(), 2u);
  EXPECT_TRUE(h.has("CONTENT-TYPE"));
  h.set("x-a", "3");
  EXPECT_EQ(dump(h), "Content-Type=text/css;X-A=3");
  h.del("content-type");
  h.del("absent");
  EXPECT_EQ(dump(h), "X-A=3");
  // A field inserted without values is present but has no first value.
  h.fields().try_emplace("Trailer-Name");
  EXPECT_TRUE(h.has("trailer-name"));
  EXPECT_EQ(h.get("trailer-name"), nullptr);
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_FALSE(h.has("x-a"));
}

// Slots left by a deleted, cleared or recycled field are refilled: the new
// field must hold only its own values.
TEST(Header, ReusedSlotsHoldOnlyTheirNewValues) {
  Header h;
  h.add("A", "1");
  h.add("A", "2");
  h.add("A", "3");
  h.add("B", std::string(100, 'b'));
  h.del("A");
  h.add("C", "c");
  EXPECT_EQ(dump(h), "B=" + std::string(100, 'b') + ";C=c");
  h.fields().try_emplace("A");
  EXPECT_EQ(h.values("A")->size(), 0u);

  h.clear();
  h.set("Z", "z");
  h.add("Y", "y");
  EXPECT_EQ(dump(h), "Y=y;Z=z");

  // Recycled slot arrays go to another list of the same thread.
  Header first;
  for (const char* n : {"P", "Q", "R"}) {
    first.add(n, "old1");
    first.add(n, "old2");
  }
  recycleFields(first);
  EXPECT_TRUE(first.empty());
  Header second;
  addRawField(second, "Q", "new");
  setRawField(second, "P", "p");
  EXPECT_EQ(dump(second), "P=p;Q=new");
  first.add("S", "s");
  EXPECT_EQ(dump(first), "S=s");

  // Slots with large buffers or many values are trimmed when recycled, and
  // lists of many slots are not pooled; both still refill correctly.
  for (size_t fields : {1u, 100u}) {
    Header big;
    for (size_t i = 0; i < fields; ++i) {
      const std::string name = std::string(100, 'n') + std::to_string(i);
      big.add(name, std::string(100000, 'v'));
      for (int k = 0; k < 9; ++k) big.add(name, "more");
    }
    recycleFields(big);
    Header next;
    next.add("B", "b");
    next.add("A", "a");
    EXPECT_EQ(dump(next), "A=a;B=b") << fields;
    big.add("C", "c");
    EXPECT_EQ(dump(big), "C=c") << fields;
  }
}

TEST(Header, MoveAndSwapCarryTheFields) {
  Header a;
  a.add("A", "1");
  Header b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(dump(b), "A=1");
  Header c;
  c.add("C", "3");
  std::swap(b, c);
  EXPECT_EQ(dump(b), "C=3");
  EXPECT_EQ(dump(c), "A=1");
  a.add("D", "4");  // a moved-from list is usable
  EXPECT_EQ(dump(a), "D=4");
}

// Every way of changing a header copies it into the kept one first.
TEST(Header, KeepOnChangeCopiesBeforeTheFirstChange) {
  const struct {
    const char* name;
    void (*change)(Header&);
  } changes[] = {
      {"set", [](Header& h) { h.set("A", "changed"); }},
      {"add", [](Header& h) { h.add("Z", "new"); }},
      {"del", [](Header& h) { h.del("A"); }},
      {"clear", [](Header& h) { h.clear(); }},
      {"fieldsErase", [](Header& h) { h.fields().erase(h.fields().find("A")); }},
      {"fieldsValue", [](Header& h) { h.fields().find("A")->second.front() = "changed"; }},
      {"rawSet", [](Header& h) { setRawField(h, "A", "changed"); }},
      {"rawAdd", [](Header& h) { addRawField(h, "A", "more"); }},
  };
  for (const auto& c : changes) {
    Header h;
    Header kept;
    h.add("A", "1");
    h.add("B", "2");
    h.keepOnChange(&kept);
    EXPECT_TRUE(h.keepPending()) << c.name;
    c.change(h);
    EXPECT_FALSE(h.keepPending()) << c.name;
    EXPECT_EQ(dump(kept), "A=1;B=2") << c.name;
    c.change(h);  // later changes go to `h` alone
    EXPECT_EQ(dump(kept), "A=1;B=2") << c.name;
  }
  // Reading does not copy.
  Header h;
  Header kept;
  h.add("A", "1");
  h.keepOnChange(&kept);
  const Header& reader = h;
  EXPECT_EQ(reader.value("a"), "1");
  EXPECT_NE(reader.fields().find("A"), reader.fields().end());
  h.del("absent");
  EXPECT_TRUE(h.keepPending());
  EXPECT_TRUE(kept.empty());
}

}  // namespace
}  // namespace https

// Prepared field sets: which sets send as they stand and the forms they
// hold, and a header that takes a set whole: it reads, changes, snapshots,
// moves and recycles exactly like a header given the same fields one by one,
// and never changes the set, which other responses share.
#include "https/http/prepared_fields.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "https/http/header.h"
#include "https/http/header_recycling.h"

namespace https {
namespace {

// "Name=v1,v2;Name2=v" in list order.
std::string dump(const FieldList& fields) {
  std::string out;
  for (const auto& [name, values] : fields) {
    if (!out.empty()) out += ';';
    out += name + '=';
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
  }
  return out;
}
std::string dump(const Header& h) { return dump(h.fields()); }

std::shared_ptr<const PreparedFields> fileFields() {
  return std::make_shared<const PreparedFields>(PreparedFields{
      {"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"},
      {"Content-Type", "text/css; charset=utf-8"},
      {"Accept-Ranges", "bytes"},
      {"Content-Length", "10"},
  });
}
const std::string kFileDump =
    "Accept-Ranges=bytes;Content-Length=10;Content-Type=text/css; charset=utf-8;"
    "Last-Modified=Tue, 14 Nov 2023 22:13:20 GMT";

// The same fields set one by one.
void setOneByOne(Header& h, const PreparedFields& set) {
  for (const auto& [name, values] : set.list()) h.set(name, values.front());
}

TEST(PreparedFields, SortedWithTheFormsTheWritersSend) {
  const auto set = fileFields();
  EXPECT_EQ(dump(set->list()), kFileDump);
  ASSERT_TRUE(set->sendsAsIs());
  EXPECT_EQ(set->lines(),
            "Accept-Ranges: bytes\r\nContent-Length: 10\r\nContent-Type: text/css; charset=utf-8\r\n"
            "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n");
  const std::vector<std::string> lower = {"accept-ranges", "content-length", "content-type", "last-modified"};
  for (size_t i = 0; i < lower.size(); ++i) EXPECT_EQ(set->lowerName(i), lower[i]);

  const PreparedFields twice{{"X-A", "first"}, {"X-A", "last"}};
  EXPECT_EQ(dump(twice.list()), "X-A=last");
  EXPECT_EQ(twice.lines(), "X-A: last\r\n");
}

// A set with anything a writer would change or leave out has no ready forms:
// the writers then treat its fields one by one.
TEST(PreparedFields, OnlyFieldsThatNeedNothingSendAsTheyStand) {
  const struct {
    const char* name;
    const char* value;
    bool asIs;
  } cases[] = {
      {"Content-Type", "text/plain", true},
      {"X-Empty", "", true},
      {"X-Tab-Inside", "a\tb", true},
      {"X-Bytes", "caf\xC3\xA9", true},
      {"content-type", "text/plain", false},  // not canonical
      {"Bad Name", "v", false},
      {"", "v", false},
      {"X-Line", "a\r\nb", false},
      {"X-Lf", "a\nb", false},
      {"X-Control", "a\x01", false},
      {"X-Del", "a\x7f", false},
      {"X-Leading", " v", false},
      {"X-Trailing", "v\t", false},
  };
  for (const auto& c : cases) {
    const PreparedFields set{{"Accept-Ranges", "bytes"}, {c.name, c.value}};
    EXPECT_EQ(set.sendsAsIs(), c.asIs) << c.name << " [" << c.value << "]";
    if (!c.asIs) {
      EXPECT_EQ(set.lines(), "") << c.name;
      EXPECT_EQ(set.lowerName(0), "") << c.name;
    }
  }
}

TEST(HeaderAdopt, ReadsLikeTheSameFieldsSetOneByOne) {
  const auto set = fileFields();
  Header adopted;
  adopted.adopt(set);
  Header own;
  setOneByOne(own, *set);
  EXPECT_EQ(adopted.prepared(), set.get());
  EXPECT_EQ(own.prepared(), nullptr);
  EXPECT_EQ(dump(adopted), dump(own));
  EXPECT_FALSE(adopted.empty());
  for (const char* name : {"content-length", "CONTENT-TYPE", "Last-Modified", "accept-ranges", "Date", "X"}) {
    EXPECT_EQ(adopted.has(name), own.has(name)) << name;
    EXPECT_EQ(adopted.value(name), own.value(name)) << name;
    EXPECT_EQ(adopted.get(name) == nullptr, own.get(name) == nullptr) << name;
    const auto* a = adopted.values(name);
    const auto* o = own.values(name);
    EXPECT_EQ(a == nullptr ? 0 : a->size(), o == nullptr ? 0 : o->size()) << name;
  }
}

// Every way of changing an adopted header changes it as it would change the
// header given the fields one by one, and none reaches the set.
TEST(HeaderAdopt, ChangesActOnTheHeaderAloneNeverOnTheSet) {
  const struct {
    const char* name;
    void (*change)(Header&);
  } changes[] = {
      {"set", [](Header& h) { h.set("Content-Type", "text/html"); }},
      {"set new", [](Header& h) { h.set("Date", "d"); }},
      {"add", [](Header& h) { h.add("Content-Length", "11"); }},
      {"del", [](Header& h) { h.del("content-type"); }},
      {"del absent", [](Header& h) { h.del("X-Absent"); }},
      {"clear", [](Header& h) { h.clear(); }},
      {"fields erase", [](Header& h) { h.fields().erase(h.fields().find("Accept-Ranges")); }},
      {"fields value", [](Header& h) { h.fields().find("Content-Length")->second.front() = "99"; }},
      {"raw set", [](Header& h) { setRawField(h, "Last-Modified", "x"); }},
      {"raw add", [](Header& h) { addRawField(h, "Accept-Ranges", "none"); }},
      {"adopt again",
       [](Header& h) {
         h.adopt(std::make_shared<const PreparedFields>(PreparedFields{{"Etag", "e"}}));
       }},
      {"recycle", [](Header& h) { recycleFields(h); }},
  };
  for (const auto& c : changes) {
    const auto set = fileFields();
    Header adopted;
    adopted.adopt(set);
    Header own;
    setOneByOne(own, *set);
    c.change(adopted);
    c.change(own);
    EXPECT_EQ(dump(adopted), dump(own)) << c.name;
    EXPECT_EQ(dump(set->list()), kFileDump) << c.name;
    ASSERT_TRUE(set->sendsAsIs()) << c.name;
    EXPECT_EQ(set->lines().substr(0, 22), "Accept-Ranges: bytes\r\n") << c.name;
  }
}

TEST(HeaderAdopt, IntoFieldsAlreadySetActsAsSetDoes) {
  Header h;
  h.set("X-Before", "kept");
  h.set("Content-Type", "replaced");
  h.adopt(fileFields());
  EXPECT_EQ(h.prepared(), nullptr);
  EXPECT_EQ(dump(h),
            "Accept-Ranges=bytes;Content-Length=10;Content-Type=text/css; charset=utf-8;"
            "Last-Modified=Tue, 14 Nov 2023 22:13:20 GMT;X-Before=kept");
  h.adopt(nullptr);  // nothing to take
  EXPECT_EQ(h.fields().size(), 5u);
}

// The snapshot taken at the status: a kept header shares the set, and an
// adoption after the promise leaves the kept header as it was.
TEST(HeaderAdopt, KeepOnChangeSharesTheSet) {
  const auto set = fileFields();
  Header h;
  Header kept;
  h.adopt(set);
  h.keepOnChange(&kept);
  const Header& reader = h;
  EXPECT_EQ(reader.value("Content-Length"), "10");
  EXPECT_TRUE(h.keepPending());  // reading copies nothing
  h.set("Content-Length", "11");
  EXPECT_EQ(kept.prepared(), set.get());
  EXPECT_EQ(dump(kept), kFileDump);
  EXPECT_EQ(h.value("Content-Length"), "11");
  kept.del("Accept-Ranges");  // the kept header owns its fields once it changes
  EXPECT_EQ(dump(set->list()), kFileDump);

  Header later;
  Header keptEmpty;
  later.keepOnChange(&keptEmpty);
  later.adopt(set);
  EXPECT_FALSE(later.keepPending());
  EXPECT_TRUE(keptEmpty.empty());
  EXPECT_EQ(keptEmpty.prepared(), nullptr);
}

TEST(HeaderAdopt, TheHeaderKeepsTheSetAliveAndMovesWithIt) {
  auto set = fileFields();
  const std::weak_ptr<const PreparedFields> watch = set;
  Header a;
  a.adopt(std::move(set));
  EXPECT_FALSE(watch.expired());
  Header b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.prepared(), nullptr);
  EXPECT_EQ(dump(b), kFileDump);
  Header c;
  c.add("C", "3");
  std::swap(b, c);
  EXPECT_EQ(dump(b), "C=3");
  EXPECT_EQ(dump(c), kFileDump);
  Header d;
  d = std::move(c);
  EXPECT_EQ(dump(d), kFileDump);
  d.clear();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace https

#include "base/dns/message.h"

#include <gtest/gtest.h>

namespace base::dns {
namespace {

TEST(DnsMessageTest, BuiltAnswerReadsBackWithCompressedNames) {
  Header h{.id = 0xBEEF,
           .qr = true,
           .opcode = 2,
           .rd = true,
           .ra = true,
           .rcode = kRcodeNXDomain};
  Builder b(h);
  ASSERT_TRUE(b.AddQuestion({"www.example.com.", kTypeA, kClassIN}));
  ASSERT_TRUE(b.AddA("www.example.com.", 60, {1, 2, 3, 4}));
  std::array<uint8_t, 16> v6{};
  v6[15] = 1;
  ASSERT_TRUE(b.AddAAAA("www.example.com", 60, v6));
  ASSERT_TRUE(
      b.AddNameRecord("www.example.com.", kTypeCNAME, 60, "host.example.com."));
  ASSERT_TRUE(b.AddMX("example.com.", 60, 10, "mail.example.com."));
  ASSERT_TRUE(b.AddTXT("example.com.", 7, {"a b", ""}));
  Bytes wire = b.Finish();

  auto m = Parse(wire);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->header.id, 0xBEEF);
  EXPECT_TRUE(m->header.qr);
  EXPECT_EQ(m->header.opcode, 2);
  EXPECT_TRUE(m->header.rd);
  EXPECT_TRUE(m->header.ra);
  EXPECT_FALSE(m->header.aa);
  EXPECT_EQ(m->header.rcode, kRcodeNXDomain);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name, "www.example.com.");
  ASSERT_EQ(m->answers.size(), 5u);
  EXPECT_EQ(m->answers[0].data, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(m->answers[1].name, "www.example.com.");
  EXPECT_EQ(m->answers[1].data.size(), 16u);
  EXPECT_EQ(m->answers[2].target, "host.example.com.");
  EXPECT_EQ(m->answers[3].name, "example.com.");
  EXPECT_EQ(m->answers[3].preference, 10);
  EXPECT_EQ(m->answers[3].target, "mail.example.com.");
  EXPECT_EQ(m->answers[4].ttl, 7u);
  EXPECT_EQ(m->answers[4].txt, (std::vector<std::string>{"a b", ""}));
  // Every owner after the question is a 2-byte pointer: the whole answer is
  // far shorter than the names written out.
  EXPECT_LT(wire.size(), 160u);
}

TEST(DnsMessageTest, OwnersAreCompressedAsTheResolverLibraryDoes) {
  // The wire of A records (TTL 1, address 9.9.9.9) after `owners`.
  auto records = [](std::initializer_list<Bytes> owners) {
    Bytes out;
    for (const Bytes& owner : owners) {
      out.insert(out.end(), owner.begin(), owner.end());
      out.insert(out.end(), {0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 9, 9, 9, 9});
    }
    return out;
  };
  const Bytes to_question = {0xC0, 12};
  const struct {
    std::string question;
    std::vector<std::string> owners;
    Bytes question_wire, records_wire;
  } cases[] = {
      // Any text of the question's name, in any case, points to it; a
      // longer name ends with the pointer.
      {"a.example.",
       {"a.example.", "A.EXAMPLE.", "a.example", "b.a.example.", "a.example."},
       {1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0},
       records({to_question,
                to_question,
                to_question,
                {1, 'b', 0xC0, 12},
                to_question})},
      // The root stays one byte: shorter than a pointer.
      {".", {".", "."}, {0}, records({{0}, {0}})},
      // A first name that is not the question's owner: later owners point
      // at the first record's.
      {"q.", {"o.", "o."}, {1, 'q', 0}, records({{1, 'o', 0}, {0xC0, 19}})},
  };
  for (const auto& c : cases) {
    Builder b(Header{.id = 1});
    ASSERT_TRUE(b.AddQuestion({c.question, kTypeA, kClassIN}));
    for (const std::string& owner : c.owners)
      ASSERT_TRUE(b.AddA(owner, 1, {9, 9, 9, 9})) << owner;
    Bytes wire = b.Finish();
    Bytes want = {0, 1, 0, 0, 0, 1, 0, static_cast<uint8_t>(c.owners.size()),
                  0, 0, 0, 0};
    want.insert(want.end(), c.question_wire.begin(), c.question_wire.end());
    want.insert(want.end(), {0, 1, 0, 1});
    want.insert(want.end(), c.records_wire.begin(), c.records_wire.end());
    EXPECT_EQ(wire, want) << c.question;
  }
}

TEST(DnsMessageTest, MalformedMessagesFailWithoutReadingPastTheEnd) {
  const Bytes header = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  auto with = [&](Bytes tail) {
    Bytes b = header;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const struct {
    const char* what;
    Bytes msg;
  } cases[] = {
      {"short header", {0x12, 0x34, 0x01}},
      {"question missing", header},
      {"label past the end", with({5, 'a', 'b'})},
      {"no type and class", with({1, 'a', 0, 0})},
      {"pointer to itself", with({0xC0, 12, 0, 1, 0, 1})},
      {"pointer past the end", with({0xC0, 200, 0, 1, 0, 1})},
      {"half a pointer", with({0xC0})},
      {"reserved label type", with({0x40, 'a', 0, 0, 1, 0, 1})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseFirstQuestion(c.msg)) << c.what;
    EXPECT_FALSE(Parse(c.msg)) << c.what;
  }
  // A valid message without a question has no first question.
  EXPECT_FALSE(ParseFirstQuestion(
      Bytes{0x12, 0x34, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
  // A name longer than 255 bytes made of pointers to a long label chain.
  Bytes long_name = header;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'x');
  }
  long_name.push_back(0);
  EXPECT_FALSE(ParseFirstQuestion(long_name));
  // The root name reads as ".".
  auto root = ParseFirstQuestion(with({0, 0, 6, 0, 1}));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, ".");
  EXPECT_EQ(root->type, kTypeSOA);
}

TEST(DnsMessageTest, EncodableNames) {
  std::string label63(63, 'a');
  // 254 bytes with its trailing dot: 255 on the wire, the most RFC 1035
  // allows (each dot stands for a length byte, plus the first one).
  std::string longest;
  while (longest.size() < 192) longest += label63 + ".";
  longest.append(61, 'b').append(".");
  ASSERT_EQ(longest.size(), 254u);
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {".", true},
      {"a", true},
      {"a.b.", true},
      {label63 + ".", true},
      {label63 + "a.", false},
      {"a..b.", false},
      {"", false},
      {longest, true},
      {"c" + longest, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Encodable(c.name), c.ok) << c.name;
  Builder b(Header{});
  EXPECT_FALSE(b.AddTXT("a.", 60, {std::string(256, 'x')}));
  EXPECT_FALSE(b.AddNameRecord("a.", kTypeNS, 60, "c" + longest));
  // Failed records leave nothing behind.
  Bytes wire = b.Finish();
  EXPECT_EQ(wire.size(), 12u);
}

}  // namespace
}  // namespace base::dns

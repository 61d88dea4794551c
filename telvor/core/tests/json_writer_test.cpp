/*
 * Drives the writer from json::makeStringWriter, which builds one top-level object from typed
 * member and element calls and puts the text into the caller's string on flush. The second
 * argument limits the digits of doubles and the third turns on indented output.
 */
#include <gtest/gtest.h>

#include <string>

#include "telvor/core/json/writer.h"

namespace telvor {
namespace {

TEST(JsonWriter, ContainersKeptOrDropped) {
  for (bool keep : {true, false}) {
    std::string out;
    auto writer = json::makeStringWriter(out, 6, false);
    writer->startObject("e");
    writer->writeString("k", "v");
    // endObject(false) drops the container with everything written into it; later members follow
    // either way.
    writer->endObject(keep);
    writer->writeUint("n", 7);
    writer->flush();
    EXPECT_EQ(out, keep ? R"({"e":{"k":"v"},"n":7})" : R"({"n":7})");
  }
}

TEST(JsonWriter, TypedMembersAndElements) {
  std::string out;
  auto writer = json::makeStringWriter(out, 2, false);
  writer->writeString("k", "1");
  writer->writeString("k", "2");  // no duplicate check
  writer->writeBool("b", false);
  writer->writeInt("i", -5);
  // With 2 given at creation, 1.23456 is written as 1.23.
  writer->writeDouble("d", 1.23456);
  // An embedded NUL ends both the name and the value, so only cut and a appear.
  writer->writeString(std::string("cut\0off", 7), std::string("a\0b", 3));
  writer->startArray("arr");
  writer->appendString("s");
  writer->appendBool(true);
  writer->appendInt(-1);
  writer->appendUint(7);
  writer->appendDouble(2.5);
  writer->startObject("");
  writer->writeString("x", "y");
  writer->endObject(true);
  writer->endArray(true);
  writer->startObject("still open");
  // An object still open at flush is left out, and the outer object is closed.
  writer->flush();
  EXPECT_EQ(out, R"({"k":"1","k":"2","b":false,"i":-5,"d":1.23,"cut":"a","arr":["s",true,-1,7,2.5,{"x":"y"}]})");
}

TEST(JsonWriter, ContinuesTheTargetsObject) {
  std::string out = R"({"a":1})";
  // Members are appended to an object the string already holds; at 222 text that is not an object
  // is replaced by a fresh one.
  auto writer = json::makeStringWriter(out, -1, false);
  writer->writeBool("b", true);
  writer->flush();
  EXPECT_EQ(out, R"({"a":1,"b":true})");

  std::string notAnObject = "[1]";
  auto fresh = json::makeStringWriter(notAnObject, -1, false);
  fresh->writeBool("b", true);
  fresh->flush();
  EXPECT_EQ(notAnObject, R"({"b":true})");
}

TEST(JsonWriter, PrettyIndentsFourSpaces) {
  std::string out;
  auto writer = json::makeStringWriter(out, 6, true);
  writer->writeString("k", "v");
  writer->flush();
  // Indented output puts each member on its own line, four spaces in, with a space after the
  // colon.
  EXPECT_EQ(out, "{\n    \"k\": \"v\"\n}");
}

}  // namespace
}  // namespace telvor

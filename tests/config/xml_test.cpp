// The XML layer: loading safely, its error state and messages, building,
// indenting and saving.
#include <gtest/gtest.h>

#include <string>

#include "dm/xml.h"
#include "test_env.h"

namespace {

using ksptest::read_file;
using ksptest::write_file;

// Tests name their files with the Sandbox fixture's path().
class Xml : public ksptest::Sandbox {};

TEST_F(Xml, MissingFileGivesFileNotFound) {
  std::string p = path("none.xml");
  EXPECT_EQ(xml_LoadFile(p.c_str()), nullptr);
  EXPECT_TRUE(xml_Failed());
  // The message names the full path and ends with the reason text.
  EXPECT_EQ(xml_ErrorMessage(), "Xml Load Failed (" + p + "), File Not Found");
}

TEST_F(Xml, MalformedFileGivesTheParserReasonAndCode) {
  std::string p = path("bad.xml");
  write_file(p, "<a><b></a>");
  EXPECT_EQ(xml_LoadFile(p.c_str()), nullptr);
  const std::string& m = xml_ErrorMessage();
  // Only the prefix and the presence of a hexadecimal code are fixed; the parser's own wording is
  // not.
  EXPECT_EQ(m.rfind("Xml Load Failed (" + p + ") ", 0), 0u) << m;
  EXPECT_NE(m.find("0x"), std::string::npos) << m;
}

TEST_F(Xml, AfterAFailureEveryCallDoesNothingUntilTheNextDocument) {
  xml_doc doc = xml_CreateDocument();
  // The first error sticks: while it is set, element creation returns null and a later
  // xml_SetError does not replace the message.
  xml_SetError(-1, "first");
  EXPECT_EQ(xml_CreateElement(doc, "a"), nullptr);
  xml_SetError(-1, "second");
  EXPECT_EQ(xml_ErrorMessage(), "first");
  xml_FreeDocument(doc);
  // Creating a new document clears the error state.
  doc = xml_CreateDocument();
  EXPECT_FALSE(xml_Failed());
  xml_node a = xml_CreateElement(doc, "a");
  EXPECT_NE(a, nullptr);
  xml_SetRoot(doc, a);
  xml_FreeDocument(doc);
}

// A configuration file has no use for a document type declaration: every
// form of one is refused before any entity is looked at (an internal
// entity referenced many times in an attribute costs quadratic time and
// memory; an external one reads other files).
TEST_F(Xml, DocumentTypeDeclarationsAreRefused) {
  write_file(path("secret.txt"), "SECRET");
  write_file(path("outer.dtd"), "<!ENTITY e 'x'>");
  // Expanded, 5000 references to a 200 KiB entity would come to about 1 GB of attribute text.
  const std::string big(200 * 1024, 'a');
  std::string refs;
  for (int i = 0; i < 5000; ++i) refs += "&e;";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"internal entity in an attribute", "<!DOCTYPE r [<!ENTITY e '" + big + "'>]><r><Channel id='" + refs + "'/></r>"},
      {"external entity", "<!DOCTYPE r [<!ENTITY e SYSTEM 'file://" + path("secret.txt") + "'>]><r><v>&e;</v></r>"},
      {"nested entities", "<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;'>"
                          "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;'>]><r a='&c;&c;&c;'/>"},
      {"parameter entity", "<!DOCTYPE r [<!ENTITY % p 'x'>]><r/>"},
      {"external subset", "<!DOCTYPE r SYSTEM '" + path("outer.dtd") + "'><r/>"},
      {"empty declaration", "<!DOCTYPE r><r/>"},
  };
  // Every case overwrites the same file; the test also passes the null result to xml_FreeDocument.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = path("doctype.xml");
    write_file(p, "<?xml version='1.0'?>\n" + c.text);
    xml_doc doc = xml_LoadFile(p.c_str());
    EXPECT_EQ(doc, nullptr);
    xml_FreeDocument(doc);
    EXPECT_TRUE(xml_Failed());
    // The same message is expected for every case, the empty declaration included.
    EXPECT_EQ(xml_ErrorMessage(), "Xml Load Failed (" + p + ") Document type declarations (DTD) and entities are not allowed");
  }
  // Without one the same file loads.
  const std::string p = path("plain.xml");
  // The same root and attribute without a declaration, to show that the refusal comes from the
  // declaration alone.
  write_file(p, "<?xml version='1.0'?>\n<r><Channel id='1'/></r>");
  xml_doc doc = xml_LoadFile(p.c_str());
  EXPECT_NE(doc, nullptr) << xml_ErrorMessage();
  xml_FreeDocument(doc);
}

TEST_F(Xml, HugeTextNodeIsRefused) {
  std::string p = path("huge.xml");
  // The text is 10 bytes over 10 MiB.
  write_file(p, "<r><v>" + std::string(10 * 1024 * 1024 + 10, 'a') + "</v></r>");
  xml_doc doc = xml_LoadFile(p.c_str());
  EXPECT_EQ(doc, nullptr);
  EXPECT_TRUE(xml_Failed());
}

TEST_F(Xml, FindByAttributeComparesNumbers) {
  std::string p = path("c.xml");
  write_file(p, "<r><Channel id='1'/><Channel id='03'/><Channel id='3'/><Other id='4'/></r>");
  xml_doc doc = xml_LoadFile(p.c_str());
  xml_node root = xml_GetRoot(doc);
  // Values compare as numbers, so "03" matches "3" and is found first in document order; the other
  // element, whose name differs, never matches.
  xml_node c = xml_FindByAttribute(root, "Channel", "id", "3");
  ASSERT_NE(c, nullptr);
  std::string id;
  ASSERT_TRUE(xml_GetAttribute(c, "id", id));
  EXPECT_EQ(id, "03");
  // Finding nothing returns null without setting the error state.
  EXPECT_EQ(xml_FindByAttribute(root, "Channel", "id", "4"), nullptr);
  EXPECT_FALSE(xml_Failed());
  xml_FreeDocument(doc);
}

TEST_F(Xml, BuildIndentSaveAndReplace) {
  xml_doc doc = xml_CreateDocument();
  xml_CreateAndAddPINode(doc, "xml", "version='1.0' encoding='UTF-8'");
  xml_CreateAndAddCommentNode(doc, nullptr, "note");
  xml_node root = xml_CreateElement(doc, "Root");
  xml_SetRoot(doc, root);
  xml_node a = xml_SetChildElement(doc, root, "A");
  xml_CreateAndAddTextNode(doc, a, "one");
  xml_node b = xml_SetChildElement(doc, root, "B");
  // The control character here and the invalid UTF-8 below are both written as the marker text.
  xml_CreateAndAddTextNode(doc, b, "bad\x01text");
  xml_node c = xml_SetChildElement(doc, xml_SetChildElement(doc, root, "C"), "D");
  xml_CreateAndAddTextNode(doc, c, "\xff\xfe");
  // Reusing an existing child's name replaces that child in place, so A stays first and holds
  // "two".
  a = xml_SetChildElement(doc, root, "A");  // replaced in place
  xml_CreateAndAddTextNode(doc, a, "two");
  // Indents with tabs and newlines; the second call must leave the result unchanged.
  xml_Indent(doc);
  xml_Indent(doc);  // indenting twice changes nothing
  ASSERT_EQ(xml_SaveFile(doc, path("out.xml").c_str()), 0) << xml_ErrorMessage();
  xml_FreeDocument(doc);
  EXPECT_EQ(read_file(path("out.xml")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--note-->\n<Root>\n\t<A>two</A>\n"
            "\t<B>**** Illegal Characters in output stream ****</B>\n\t<C>\n\t\t<D>**** Illegal Characters in output "
            "stream ****</D>\n\t</C>\n</Root>\n");
}

TEST_F(Xml, SaveFailuresNameTheReason) {
  xml_doc doc = xml_CreateDocument();
  xml_SetRoot(doc, xml_CreateElement(doc, "r"));
  std::string p = path("missing/dir/out.xml");
  // The directory does not exist, so saving returns -1 with a message naming the path and a
  // hexadecimal code.
  EXPECT_EQ(xml_SaveFile(doc, p.c_str()), -1);
  EXPECT_EQ(xml_ErrorMessage().rfind("Save XML File (" + p + ") failed, Invalid filename 0x", 0), 0u)
      << xml_ErrorMessage();
  xml_FreeDocument(doc);
}

}  // namespace

// The thin XML layer through which the configuration files are read and
// written (libxml2 underneath). It keeps one error state per thread: once an
// operation fails, every further call does nothing and returns an empty
// result until the next document is created, so a caller may run a whole
// sequence and check the state once at the end.
//
// Loading never validates, never loads a DTD or another external resource
// and never expands entities.
#pragma once
#include <string>

struct _xmlDoc;
struct _xmlNode;
typedef _xmlDoc* xml_doc;
typedef _xmlNode* xml_node;

// The error state.
bool xml_Failed();
int xml_ErrorCode();
const std::string& xml_ErrorMessage();
// Records a failure (the first one wins); code -1 for failures of our own.
void xml_SetError(int code, const std::string& message);
void xml_ResetError();
// The folder name and item that dm_GetXmlErrorText puts before the message.
void xml_SetErrorFolder(const std::string& folder_path);  // keeps its last component
void xml_SetErrorItem(const std::string& item);

// A new empty document (resets the error state). Free with xml_FreeDocument.
xml_doc xml_CreateDocument();
void xml_FreeDocument(xml_doc doc);
// Creates a document and loads the file into it (resets the error state).
// nullptr on failure, with "Xml Load Failed (...)" recorded.
xml_doc xml_LoadFile(const char* path);
xml_node xml_GetRoot(xml_doc doc);
// Makes the element the document element.
int xml_SetRoot(xml_doc doc, xml_node root);

// First child element of that name; nullptr when there is none (not an error).
xml_node xml_FindByName(xml_node parent, const char* name);
// First child element `name` whose attribute `attr` equals `value`; a
// numeric value is compared as a number ("03" matches 3).
xml_node xml_FindByAttribute(xml_node parent, const char* name, const char* attr, const char* value);
xml_node xml_FirstChild(xml_node node);
xml_node xml_NextSibling(xml_node node);
// Text of the first text child, empty when there is none.
std::string xml_getText(xml_node node);
// The attribute's value; false when the node has no such attribute.
bool xml_GetAttribute(xml_node node, const char* name, std::string& value);
int xml_RemoveChild(xml_node parent, xml_node child);

xml_node xml_CreateElement(xml_doc doc, const char* name);
xml_node xml_AppendChildToParent(xml_node parent, xml_node child);
xml_node xml_InsertBefore(xml_node parent, xml_node child, xml_node before);
int xml_CreateAndAddAttributeNode(xml_node node, const char* name, const char* value);
// Appends a comment to `parent`, or to the document when parent is nullptr.
int xml_CreateAndAddCommentNode(xml_doc doc, xml_node parent, const char* text);
// Target "xml" sets the document's declaration from the data (version,
// encoding, standalone); other targets append a processing instruction.
int xml_CreateAndAddPINode(xml_doc doc, const char* target, const char* data);
// Appends a text node. Text that XML cannot hold (not UTF-8, or control
// characters) is stored as "**** Illegal Characters in output stream ****".
int xml_CreateAndAddTextNode(xml_doc doc, xml_node parent, const char* text);
// Replaces the child element of that name by a new empty one in its place,
// or appends a new one; returns it.
xml_node xml_SetChildElement(xml_doc doc, xml_node parent, const char* name);
// Removes the layout white space and puts each element on its own line,
// indented one tab per level.
void xml_Indent(xml_doc doc);
// Saves the document (through a temporary file renamed into place).
int xml_SaveFile(xml_doc doc, const char* path);

// The name of an element node, "" for other nodes.
const char* xml_NodeName(xml_node node);
bool xml_IsElement(xml_node node);

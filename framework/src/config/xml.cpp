// The XML layer on libxml2, with its per-thread error state.
#include "dm/xml.h"

#include "dm/kept_file.h"
#include "dm/paths.h"
#include "dm/platform.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Per-thread record of the first failure since the last reset; while failed is set, most functions
// below return at once, so a chain of calls stops after its first failing step.
struct ErrorState {
  bool failed = false;
  int code = 0;
  std::string message;
};
// Each thread keeps its own state, so a failure in one thread's sequence of XML calls never stops
// another thread's.
thread_local ErrorState g_state;

// Prints the code as unsigned lowercase hex, so -1 becomes "0xffffffff" with a 32-bit unsigned;
// the 16-byte buffer holds "0x", eight digits and the terminator.
std::string hex(int code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(code));
  return buf;
}

// Only reinterprets the pointer for libxml2's xmlChar API; the bytes are not converted.
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// libxml2 reports parse problems through a global handler; the loader reads
// them from the parser context instead, so the handler stays silent.
void silent(void*, xmlErrorPtr) {}

// The XML 1.0 character ranges: of the controls only tab, LF and CR pass, and the surrogates
// D800-DFFF and FFFE/FFFF are refused.
bool xml_char_ok(unsigned c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// True when the text is UTF-8 made only of characters that XML 1.0 allows.
bool storable(const char* text) {
  // Each lead byte gives the count of continuation bytes: 110xxxxx one, 1110xxxx two, 11110xxx
  // three; any other byte of 0x80 or above, such as a stray continuation byte, is refused.
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  while (*s) {
    unsigned c = *s;
    int extra = 0;
    if (c < 0x80) {
    } else if ((c & 0xE0) == 0xC0) {
      c &= 0x1F, extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      c &= 0x0F, extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      c &= 0x07, extra = 3;
    } else {
      return false;
    }
    ++s;
    // A terminating NUL met inside a sequence fails the 10xxxxxx test, so the scan never reads
    // past the end of the string.
    for (int i = 0; i < extra; ++i, ++s) {
      if ((*s & 0xC0) != 0x80) return false;
      c = (c << 6) | (*s & 0x3F);
    }
    // Refuses overlong forms: C0 80 decodes to 0 with one extra byte, below 0x80, so it fails; C3
    // A9 decodes to (0x03<<6)|0x29 = 0xE9 and passes.
    static const unsigned min_for[] = {0, 0x80, 0x800, 0x10000};
    if (c < min_for[extra] || !xml_char_ok(c)) return false;
  }
  return true;
}

// A null or empty string counts as whitespace only.
bool whitespace_only(const xmlChar* s) {
  for (; s && *s; ++s)
    if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
  return true;
}

// Only elements with at least one element child are reformatted. Whitespace-only text children
// from earlier formatting are removed, then each child gets a newline plus depth+1 tabs before it,
// and the end tag a newline plus depth tabs. For example, a root at depth 0 with children a and b
// becomes "<root>\n\t<a/>\n\t<b/>\n</root>".
void indent_node(xmlNodePtr node, int depth) {
  bool has_element = false;
  for (xmlNodePtr c = node->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) has_element = true;
  // Leaf elements and text-only elements keep their text exactly as it is.
  if (!has_element) return;
  for (xmlNodePtr c = node->children; c;) {
    // The successor is taken before c is unlinked and freed.
    xmlNodePtr next = c->next;
    if (c->type == XML_TEXT_NODE && whitespace_only(c->content)) {
      xmlUnlinkNode(c);
      xmlFreeNode(c);
    }
    c = next;
  }
  std::string before = "\n" + std::string(depth + 1, '\t');
  // New text goes in before c, so c->next still leads to the original children and no inserted
  // node is visited.
  for (xmlNodePtr c = node->children; c; c = c->next) {
    xmlAddPrevSibling(c, xmlNewDocText(node->doc, X(before.c_str())));
    if (c->type == XML_ELEMENT_NODE) indent_node(c, depth + 1);
  }
  std::string after = "\n" + std::string(depth, '\t');
  xmlAddChild(node, xmlNewDocText(node->doc, X(after.c_str())));
}

// Marks the parser as having met a document type declaration and stops it.
char g_doctype_seen;
// Installed as the SAX internalSubset callback; the flag is the address of g_doctype_seen stored
// in _private, not its value.
void stop_at_doctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(context);
  ctxt->_private = &g_doctype_seen;
  xmlStopParser(ctxt);
}

}  // namespace

bool xml_Failed() { return g_state.failed; }
int xml_ErrorCode() { return g_state.code; }
const std::string& xml_ErrorMessage() { return g_state.message; }

// The first failure wins: later errors do not overwrite it, so the message names the step that
// failed first.
void xml_SetError(int code, const std::string& message) {
  if (g_state.failed) return;
  g_state.failed = true;
  g_state.code = code;
  g_state.message = message;
}

// Starts a new chain; xml_CreateDocument and xml_LoadFile call it, and other callers must call it
// themselves after a failure.
void xml_ResetError() { g_state = ErrorState{}; }

// The encoding is set so that the declaration written on save names UTF-8; it is copied with
// xmlStrdup because xmlFreeDoc releases it.
xml_doc xml_CreateDocument() {
  xml_ResetError();
  xmlDocPtr doc = xmlNewDoc(X("1.0"));
  if (!doc) {
    xml_SetError(ENOMEM, "CoCreateInstance of MSXML6 failed " + hex(ENOMEM));
    return nullptr;
  }
  doc->encoding = xmlStrdup(X("UTF-8"));
  return doc;
}

void xml_FreeDocument(xml_doc doc) {
  if (doc) xmlFreeDoc(doc);
}

xml_doc xml_LoadFile(const char* path) {
  xml_ResetError();
  struct stat st;
  // stat only separates a missing file or path; other stat errors fall through to the open, which
  // reports its own errno.
  if (stat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    xml_SetError(-1, std::string("Xml Load Failed (") + path + "), File Not Found");
    return nullptr;
  }
  // Only a regular file: a FIFO would block the scanner for good.
  int fd = dm_OpenRegularFile(path, O_RDONLY);
  // An EINVAL from the open is reported as a file that is not regular; any other errno is given
  // through strerror.
  if (fd < 0) {
    xml_SetError(errno, std::string("Xml Load Failed (") + path + ") " +
                            (errno == EINVAL ? "Not A Regular File" : strerror(errno)));
    return nullptr;
  }
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) {
    close(fd);
    xml_SetError(ENOMEM, std::string("Xml Load Failed (") + path + ")");
    return nullptr;
  }
  // The silent handler is set only after the early returns, and every later path resets it at the
  // end of the function.
  xmlSetStructuredErrorFunc(nullptr, silent);
  // Configuration files have no use for a document type declaration, and
  // its entities can cost quadratic time and memory where they are
  // referenced: parsing stops at the declaration and the file is refused.
  ctxt->sax->internalSubset = stop_at_doctype;
  // No network, no DTD loading, no entity expansion, no validation.
  xmlDocPtr doc = xmlCtxtReadFd(ctxt, fd, path, nullptr, XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
  close(fd);
  // A file is refused either when the callback flagged a declaration or when the finished document
  // still carries an internal or external subset; the document is freed and null returned.
  if (ctxt->_private == &g_doctype_seen || (doc && (doc->intSubset || doc->extSubset))) {
    if (doc) xmlFreeDoc(doc);
    doc = nullptr;
    xml_SetError(-1, std::string("Xml Load Failed (") + path +
                         ") Document type declarations (DTD) and entities are not allowed");
  } else if (!doc) {
    // The reason comes from the context's last error, with trailing newlines and spaces cut before
    // the hex code is appended.
    xmlErrorPtr e = xmlCtxtGetLastError(ctxt);
    if (e && e->message) {
      std::string reason = e->message;
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
      char code[16];
      std::snprintf(code, sizeof code, "0x%8x", static_cast<unsigned>(e->code));
      xml_SetError(e->code, std::string("Xml Load Failed (") + path + ") " + reason + " " + code);
    } else {
      xml_SetError(-1, std::string("Xml Load Failed (") + path + ")");
    }
  }
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  // The context is freed only after its _private flag and last error have been read.
  xmlFreeParserCtxt(ctxt);
  return doc;
}

// Returns null at once when an earlier failure is recorded; a document with no root element
// records a new error.
xml_node xml_GetRoot(xml_doc doc) {
  if (g_state.failed || !doc) return nullptr;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!root) xml_SetError(-1, "No Root element found");
  return root;
}

int xml_SetRoot(xml_doc doc, xml_node root) {
  if (g_state.failed) return -1;
  if (!doc || !root) {
    xml_SetError(-1, "xml_AppendChildToParent() failed " + hex(-1));
    return -1;
  }
  xmlDocSetRootElement(doc, root);
  return 0;
}

// Returns the first element child whose name matches exactly, case included; text, comments and
// other node types are skipped.
xml_node xml_FindByName(xml_node parent, const char* name) {
  if (g_state.failed || !parent) return nullptr;
  for (xmlNodePtr c = parent->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, X(name)) == 0) return c;
  return nullptr;
}

// When value parses whole as a finite number, attributes compare numerically: "2" matches "2.00",
// " 2" and "2 ". Other values, such as "inf", "nan" or "", compare byte for byte. Elements without
// the attribute are skipped.
xml_node xml_FindByAttribute(xml_node parent, const char* name, const char* attr, const char* value) {
  if (g_state.failed || !parent) return nullptr;
  char* end = nullptr;
  double number = std::strtod(value, &end);
  bool numeric = end != value && *end == 0 && std::isfinite(number);
  for (xmlNodePtr c = parent->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE || xmlStrcmp(c->name, X(name)) != 0) continue;
    xmlChar* v = xmlGetProp(c, X(attr));
    if (!v) continue;
    bool match;
    if (numeric) {
      const char* s = reinterpret_cast<const char*>(v);
      char* e = nullptr;
      double n = std::strtod(s, &e);
      while (e && (*e == ' ' || *e == '\t' || *e == '\n' || *e == '\r')) ++e;
      match = e != s && *e == 0 && n == number;
    } else {
      match = xmlStrcmp(v, X(value)) == 0;
    }
    // xmlGetProp returns an allocated copy, which is freed here whether or not it matched.
    xmlFree(v);
    if (match) return c;
  }
  return nullptr;
}

// Returns any kind of node, including the whitespace text that xml_Indent adds, so walkers test
// xml_IsElement.
xml_node xml_FirstChild(xml_node node) {
  if (g_state.failed || !node) return nullptr;
  return node->children;
}

xml_node xml_NextSibling(xml_node node) {
  if (g_state.failed || !node) return nullptr;
  return node->next;
}

// Only the first text or CDATA child is returned, so text split by a comment or element yields
// only its first piece.
std::string xml_getText(xml_node node) {
  if (g_state.failed || !node) return "";
  for (xmlNodePtr c = node->children; c; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      return reinterpret_cast<const char*>(c->content);
  return "";
}

// value stays untouched when false is returned.
bool xml_GetAttribute(xml_node node, const char* name, std::string& value) {
  if (g_state.failed || !node || node->type != XML_ELEMENT_NODE) return false;
  xmlChar* v = xmlGetProp(node, X(name));
  if (!v) return false;
  value = reinterpret_cast<const char*>(v);
  xmlFree(v);
  return true;
}

// The child must be a direct child of parent; it is freed, so the handle is invalid afterwards.
int xml_RemoveChild(xml_node parent, xml_node child) {
  if (g_state.failed) return -1;
  if (!parent || !child || child->parent != parent) {
    xml_SetError(-1, "xml_RemoveChild() failed " + hex(-1));
    return -1;
  }
  xmlUnlinkNode(child);
  xmlFreeNode(child);
  return 0;
}

xml_node xml_CreateElement(xml_doc doc, const char* name) {
  if (g_state.failed) return nullptr;
  // The name must be a valid QName, so "a:b" is accepted and "1a" refused.
  xmlNodePtr n = doc && xmlValidateQName(X(name), 0) == 0 ? xmlNewDocNode(doc, nullptr, X(name), nullptr) : nullptr;
  if (!n) xml_SetError(-1, std::string("xml_CreateElement('") + name + "') failed " + hex(-1));
  return n;
}

xml_node xml_AppendChildToParent(xml_node parent, xml_node child) {
  if (g_state.failed) return nullptr;
  xmlNodePtr n = parent && child ? xmlAddChild(parent, child) : nullptr;
  if (!n) {
    // A child still attached to no parent is freed on failure, so the caller must not use it after
    // a null return.
    if (child && !child->parent) xmlFreeNode(child);
    xml_SetError(-1, "xml_AppendChildToParent() failed " + hex(-1));
  }
  return n;
}

// A null before means append; otherwise before must be a direct child of parent.
xml_node xml_InsertBefore(xml_node parent, xml_node child, xml_node before) {
  if (g_state.failed) return nullptr;
  if (!before) return xml_AppendChildToParent(parent, child);
  xmlNodePtr n = parent && child && before->parent == parent ? xmlAddPrevSibling(before, child) : nullptr;
  if (!n) xml_SetError(-1, std::string("xml_InsertBefore('") + (child ? xml_NodeName(child) : "") + "') failed " + hex(-1));
  return n;
}

int xml_CreateAndAddAttributeNode(xml_node node, const char* name, const char* value) {
  if (g_state.failed) return -1;
  // The value must be storable UTF-8; otherwise nothing is set and the error names the attribute
  // and value.
  if (!node || !storable(value) || !xmlSetProp(node, X(name), X(value))) {
    xml_SetError(-1, std::string("xml_CreateAndAddAttributeNode('") + name + "','" + value + "') failed " + hex(-1));
    return -1;
  }
  return 0;
}

// With a parent the comment is appended there; without one it goes before the root element, or
// under the document node when no root exists yet.
int xml_CreateAndAddCommentNode(xml_doc doc, xml_node parent, const char* text) {
  if (g_state.failed) return -1;
  xmlNodePtr c = doc ? xmlNewDocComment(doc, X(text)) : nullptr;
  xmlNodePtr added = nullptr;
  if (c) {
    if (parent) {
      added = xmlAddChild(parent, c);
    } else if (xmlNodePtr root = xmlDocGetRootElement(doc)) {
      added = xmlAddPrevSibling(root, c);
    } else {
      added = xmlAddChild(reinterpret_cast<xmlNodePtr>(doc), c);
    }
  }
  if (!added) {
    // Freed only when it was not attached, so an attached comment is never freed here.
    if (c) xmlFreeNode(c);
    xml_SetError(-1, std::string("xml_CreateAndAddCommentNode('") + text + "') failed " + hex(-1));
    return -1;
  }
  return 0;
}

int xml_CreateAndAddPINode(xml_doc doc, const char* target, const char* data) {
  if (g_state.failed) return -1;
  auto fail = [&] {
    xml_SetError(-1, std::string("xml_CreateAndAddPINode('") + target + "','" + data + "') failed " + hex(-1));
    return -1;
  };
  if (!doc) return fail();
  // No node is made for the "xml" target: only standalone is set, to 1 when the data holds exactly
  // standalone='yes' with single quotes, otherwise to -1.
  if (std::strcmp(target, "xml") == 0) {
    // The declaration is written by the serializer from these fields.
    doc->standalone = std::strstr(data, "standalone='yes'") ? 1 : -1;
    return 0;
  }
  xmlNodePtr pi = xmlNewDocPI(doc, X(target), X(data));
  // Other processing instructions are appended to the document node, after any top-level nodes
  // already there.
  if (!pi || !xmlAddChild(reinterpret_cast<xmlNodePtr>(doc), pi)) return fail();
  return 0;
}

int xml_CreateAndAddTextNode(xml_doc doc, xml_node parent, const char* text) {
  if (g_state.failed) return -1;
  // Text that is not storable is replaced with a fixed marker, so the document can still be saved.
  const char* stored = storable(text) ? text : "**** Illegal Characters in output stream ****";
  xmlNodePtr t = doc && parent ? xmlNewDocText(doc, X(stored)) : nullptr;
  if (!t || !xmlAddChild(parent, t)) {
    if (t) xmlFreeNode(t);
    xml_SetError(-1, std::string("xml_CreateAndAddTextNode('") + stored + "') failed " + hex(-1));
    return -1;
  }
  return 0;
}

xml_node xml_SetChildElement(xml_doc doc, xml_node parent, const char* name) {
  if (g_state.failed) return nullptr;
  xml_node fresh = xml_CreateElement(doc, name);
  if (!fresh) return nullptr;
  // An existing child of the same name is replaced with an empty fresh element and freed together
  // with its whole subtree.
  if (xml_node old = xml_FindByName(parent, name)) {
    xmlReplaceNode(old, fresh);
    xmlFreeNode(old);
    return fresh;
  }
  if (!xml_AppendChildToParent(parent, fresh)) {
    xmlFreeNode(fresh);
    return nullptr;
  }
  return fresh;
}

// Call before saving; running it again gives the same layout, because the whitespace from the last
// run is removed first.
void xml_Indent(xml_doc doc) {
  if (g_state.failed || !doc) return;
  if (xmlNodePtr root = xmlDocGetRootElement(doc)) indent_node(root, 0);
}

int xml_SaveFile(xml_doc doc, const char* path) {
  if (g_state.failed) return -1;
  // errno is cleared so that a failed dump which sets no errno is reported as ENOMEM.
  errno = 0;
  xmlChar* text = nullptr;
  int size = 0;
  if (doc) xmlDocDumpMemoryEnc(doc, &text, &size, "UTF-8");
  int err = text ? 0 : (errno ? errno : ENOMEM);
  if (text) {
    const int rc = dm_KeepFile(path, text, static_cast<size_t>(size));
    // errno is read at once, before xmlFree can change it.
    err = errno;
    xmlFree(text);
    if (rc == 0) return 0;
  }
  // A failure with no errno is reported as EIO, so the recorded code is never 0.
  if (err == 0) err = EIO;
  // For example, EROFS gives ", Access Denied " and ENAMETOOLONG gives ", Invalid filename ".
  const char* what = err == EACCES || err == EPERM || err == EROFS ? ", Access Denied "
                     : err == ENOMEM                              ? ", Out Of Memory "
                     : err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == EISDIR || err == EINVAL
                         ? ", Invalid filename "
                         : ", Error ";
  xml_SetError(err, std::string("Save XML File (") + path + ") failed" + what + hex(err));
  return -1;
}

// Returns "" for null and for non-element nodes, never a null pointer; the name points into the
// node and lives as long as the node does.
const char* xml_NodeName(xml_node node) {
  return node && node->type == XML_ELEMENT_NODE ? reinterpret_cast<const char*>(node->name) : "";
}

bool xml_IsElement(xml_node node) { return node && node->type == XML_ELEMENT_NODE; }

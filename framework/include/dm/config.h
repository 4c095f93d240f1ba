// The driver configuration of a device folder: the generic settings
// AutoEnable, SaveOutputs, SaveByTag and SaveRate, the driver's device record
// and an optional extra block, in binary form ("config", "saveconfig") and in
// XML form ("config.xml", with its schema in ../SCHEMA), plus the choice
// between the forms and the XML error text.
//
// All functions return 0, or -1 with errno. XML failures set errno and the
// last error to DM_ERROR_XML_PARSE (1465), write the text of
// dm_GetXmlErrorText to the event log (event 102) and return -1.
#pragma once
#include <cstdint>

constexpr int DM_ERROR_XML_PARSE = 1465;
constexpr int DM_EVENT_XML_ERROR = 102;

// True when the XML form is to be read for the folder ("ReadXML" = ON/OFF in
// the server key; default: only for the product "Tolvane").
bool dm_UseXmlForRead(const char* folder);
// 0 binary only, 1 both forms, 2 XML only ("WriteXML" = BIN/BOTH/XML; any
// other text 0; default 2 for the product "Tolvane", else 0).
int dm_UseXmlForWrite(const char* folder);
// Folder name, item, " - " and message of the last XML failure of this thread.
const char* dm_GetXmlErrorText();
// Records a finished text (a server's XML error reply) as this thread's last
// XML error text, until the next XML failure.
void dm_SetXmlErrorText(const char* text);

// Any pointer may be null: that piece is neither read nor written. The extra
// block is kept in <folder>/<extra_file> at the offset the extension library
// names.
int dm_ReadConfig(const char* folder, void* record, int record_size, void* extra, int extra_size,
                  const char* extra_file, uint8_t* auto_enable, uint8_t* save_outputs, uint8_t* save_by_tag,
                  uint32_t* save_rate);
int dm_ReadConfigHere(void* record, int record_size);
int dm_ReadSaveSettings(uint8_t* save_outputs, uint8_t* save_by_tag, uint32_t* save_rate);

// user: the name written in the change history; null or empty = the
// current user.
int dm_WriteConfig(const char* user, const char* folder, const void* record, int record_size, const void* extra,
                   int extra_size, const char* extra_file, const uint8_t* auto_enable, const uint8_t* save_outputs,
                   const uint8_t* save_by_tag, const uint32_t* save_rate);
int dm_WriteConfigHere(const void* record, int record_size);
int dm_WriteConfigHere(const uint8_t* save_outputs, const uint8_t* save_by_tag, const uint32_t* save_rate);
int dm_WriteConfigHere(const uint8_t* auto_enable);

// The maker namespace of a device or channel file ("<base>/<name>").
const char* dm_MakerNamespace(const char* name);

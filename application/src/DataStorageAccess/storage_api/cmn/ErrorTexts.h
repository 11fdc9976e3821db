// Texts for the numbers the pass-through layer writes to its logs: the calling thread's last
// Windows error, the result codes of the command decoders, and the command words.
#pragma once

#include <cstdint>
#include <string>

class CmdBase;

// "Error(" code "): " and the English message text for the thread's current last error, or
// "Unknown error code " and the code for a code the layer's own table does not hold. Call it
// directly after the failing system call: any call in between may replace the value.
std::string GetLastErrorText();

// The CmdError name ("CMD_ERROR_NONE" ...), "Unknown Error Code" for any other value.
std::string CmdErrorToString(uint32_t code);

// The CmdCode name of the record's command word among the ATA words, or among the SCSI words;
// "UnknownCommand" when the word is not one of that table.
std::string AtaCommandName(const CmdBase& cmd);
std::string ScsiCommandName(const CmdBase& cmd);

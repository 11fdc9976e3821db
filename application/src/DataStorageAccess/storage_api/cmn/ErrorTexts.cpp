/*
 * Turns numbers into log text by table lookup, using only data compiled into the program. Windows
 * error codes go through a binary search over a sorted table, command words through a linear scan
 * of one of two name tables, and decoder result codes index a name array directly. The four public
 * functions at the end choose the table and supply a fallback text, so a number without an entry
 * still yields a readable string. The tables are constant and nothing is kept between calls; the
 * one outside state read is the calling thread's last Windows error.
 */
#include "cmn/ErrorTexts.h"

#include <algorithm>
#include <iterator>

#include "cmn/CmdBase.h"
#include "platform/win32.h"

namespace {

// One row of the error table. The rows are plain aggregates of a number and a pointer to a
// literal, so the table owns no memory and a pointer taken from it stays valid for the whole run
// of the program.
struct ErrorText {
  // The search key. Rows must stay in strictly ascending order of this field, because the lookup
  // halves the range by it; a row put in the wrong place could make its own code, or a
  // neighbouring one, come back as unknown.
  uint32_t code;
  // Never null in the table, which lets the lookup use a null pointer for "no such code". Insert
  // marks are kept as they stand: code 193 reads "%1 is not a valid Win32 application." with
  // nothing filled in, so the text has to be logged as data and not used as a printf format.
  const char* text;
};

// The English message texts of the Windows system message table for the codes the layer knows,
// in ascending order. The layer keeps its own copy so that its logs read the same on every
// system language; the operating system is not asked.
const ErrorText kErrorTexts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {7, "The storage control blocks were destroyed."},
    {8, "Not enough memory resources are available to process this command."},
    {9, "The storage control block address is invalid."},
    {10, "The environment is incorrect."},
    {11, "An attempt was made to load a program with an incorrect format."},
    {12, "The access code is invalid."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {15, "The system cannot find the drive specified."},
    {16, "The directory cannot be removed."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {20, "The system cannot find the device specified."},
    {21, "The device is not ready."},
    {22, "The device does not recognize the command."},
    {23, "Data error (cyclic redundancy check)."},
    {24, "The program issued a command but the command length is incorrect."},
    {25, "The drive cannot locate a specific area or track on the disk."},
    {26, "The specified disk or diskette cannot be accessed."},
    {27, "The drive cannot find the sector requested."},
    {28, "The printer is out of paper."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {34, "The wrong diskette is in the drive. Insert %2 (Volume Serial Number: %3) into drive %1."},
    {36, "Too many files opened for sharing."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {51,
     "Windows cannot find the network path. Verify that the network path is correct and the destination computer is "
     "not busy or turned off. If Windows still cannot find the network path, contact your network administrator."},
    {52,
     "You were not connected because a duplicate name exists on the network. If joining a domain, go to System in "
     "Control Panel to change the computer name and try again. If joining a workgroup, choose another workgroup name."},
    {53, "The network path was not found."},
    {54, "The network is busy."},
    {55, "The specified network resource or device is no longer available."},
    {56, "The network BIOS command limit has been reached."},
    {57, "A network adapter hardware error occurred."},
    {58, "The specified server cannot perform the requested operation."},
    {59, "An unexpected network error occurred."},
    {60, "The remote adapter is not compatible."},
    {61, "The printer queue is full."},
    {62, "Space to store the file waiting to be printed is not available on the server."},
    {63, "Your file waiting to be printed was deleted."},
    {64, "The specified network name is no longer available."},
    {65, "Network access is denied."},
    {66, "The network resource type is not correct."},
    {67, "The network name cannot be found."},
    {68, "The name limit for the local computer network adapter card was exceeded."},
    {69, "The network BIOS session limit was exceeded."},
    {70, "The remote server has been paused or is in the process of being started."},
    {71,
     "No more connections can be made to this remote computer at this time because there are already as many "
     "connections as the computer can accept."},
    {72, "The specified printer or disk device has been paused."},
    {80, "The file exists."},
    {82, "The directory or file cannot be created."},
    {83, "Fail on INT 24."},
    {84, "Storage to process this request is not available."},
    {85, "The local device name is already in use."},
    {86, "The specified network password is not correct."},
    {87, "The parameter is incorrect."},
    {88, "A write fault occurred on the network."},
    {89, "The system cannot start another process at this time."},
    {100, "Cannot create another system semaphore."},
    {101, "The exclusive semaphore is owned by another process."},
    {102, "The semaphore is set and cannot be closed."},
    {103, "The semaphore cannot be set again."},
    {104, "Cannot request exclusive semaphores at interrupt time."},
    {105, "The previous ownership of this semaphore has ended."},
    {106, "Insert the diskette for drive %1."},
    {107, "The program stopped because an alternate diskette was not inserted."},
    {108, "The disk is in use or locked by another process."},
    {109, "The pipe has been ended."},
    {110, "The system cannot open the device or file specified."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {113, "No more internal file identifiers available."},
    {114, "The target internal file identifier is incorrect."},
    {117, "The IOCTL call made by the application program is not correct."},
    {118, "The verify-on-write switch parameter value is not correct."},
    {119, "The system does not support the command requested."},
    {120, "This function is not supported on this system."},
    {121, "The semaphore timeout period has expired."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {124, "The system call level is not correct."},
    {125, "The disk has no volume label."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {128, "There are no child processes to wait for."},
    {129, "The %1 application cannot be run in Win32 mode."},
    {130, "Attempt to use a file handle to an open disk partition for an operation other than raw disk I/O."},
    {131, "An attempt was made to move the file pointer before the beginning of the file."},
    {132, "The file pointer cannot be set on the specified device or file."},
    {133, "A JOIN or SUBST command cannot be used for a drive that contains previously joined drives."},
    {134, "An attempt was made to use a JOIN or SUBST command on a drive that has already been joined."},
    {135, "An attempt was made to use a JOIN or SUBST command on a drive that has already been substituted."},
    {136, "The system tried to delete the JOIN of a drive that is not joined."},
    {137, "The system tried to delete the substitution of a drive that is not substituted."},
    {138, "The system tried to join a drive to a directory on a joined drive."},
    {139, "The system tried to substitute a drive to a directory on a substituted drive."},
    {140, "The system tried to join a drive to a directory on a substituted drive."},
    {141, "The system tried to SUBST a drive to a directory on a joined drive."},
    {142, "The system cannot perform a JOIN or SUBST at this time."},
    {143, "The system cannot join or substitute a drive to or for a directory on the same drive."},
    {144, "The directory is not a subdirectory of the root directory."},
    {145, "The directory is not empty."},
    {146, "The path specified is being used in a substitute."},
    {147, "Not enough resources are available to process this command."},
    {148, "The path specified cannot be used at this time."},
    {149,
     "An attempt was made to join or substitute a drive for which a directory on the drive is the target of a previous "
     "substitute."},
    {150, "System trace information was not specified in your CONFIG.SYS file, or tracing is disallowed."},
    {151, "The number of specified semaphore events for DosMuxSemWait is not correct."},
    {152, "DosMuxSemWait did not execute; too many semaphores are already set."},
    {153, "The DosMuxSemWait list is not correct."},
    {154, "The volume label you entered exceeds the label character limit of the target file system."},
    {155, "Cannot create another thread."},
    {156, "The recipient process has refused the signal."},
    {157, "The segment is already discarded and cannot be locked."},
    {158, "The segment is already unlocked."},
    {159, "The address for the thread ID is not correct."},
    {160, "One or more arguments are not correct."},
    {161, "The specified path is invalid."},
    {162, "A signal is already pending."},
    {164, "No more threads can be created in the system."},
    {167, "Unable to lock a region of a file."},
    {170, "The requested resource is in use."},
    {173, "A lock request was not outstanding for the supplied cancel region."},
    {174, "The file system does not support atomic changes to the lock type."},
    {180, "The system detected a segment number that was not correct."},
    {182, "The operating system cannot run %1."},
    {183, "Cannot create a file when that file already exists."},
    {186, "The flag passed is not correct."},
    {187, "The specified system semaphore name was not found."},
    {188, "The operating system cannot run %1."},
    {189, "The operating system cannot run %1."},
    {190, "The operating system cannot run %1."},
    {191, "Cannot run %1 in Win32 mode."},
    {192, "The operating system cannot run %1."},
    {193, "%1 is not a valid Win32 application."},
    {194, "The operating system cannot run %1."},
    {195, "The operating system cannot run %1."},
    {196, "The operating system cannot run this application program."},
    {197, "The operating system is not presently configured to run this application."},
    {198, "The operating system cannot run %1."},
    {199, "The operating system cannot run this application program."},
    {200, "The code segment cannot be greater than or equal to 64K."},
    {201, "The operating system cannot run %1."},
    {202, "The operating system cannot run %1."},
    {203, "The system could not find the environment option that was entered."},
    {205, "No process in the command subtree has a signal handler."},
    {206, "The filename or extension is too long."},
    {207, "The ring 2 stack is in use."},
    {208,
     "The global filename characters, * or ?, are entered incorrectly or too many global filename characters are "
     "specified."},
    {209, "The signal being posted is not correct."},
    {210, "The signal handler cannot be set."},
    {212, "The segment is locked and cannot be reallocated."},
    {214, "Too many dynamic-link modules are attached to this program or dynamic-link module."},
    {215, "Cannot nest calls to LoadModule."},
    {216,
     "This version of %1 is not compatible with the version of Windows you're running. Check your computer's system "
     "information and then contact the software publisher."},
    {217, "The image file %1 is signed, unable to modify."},
    {218, "The image file %1 is strong signed, unable to modify."},
    {220, "This file is checked out or locked for editing by another user."},
    {221, "The file must be checked out before saving changes."},
    {222, "The file type being saved or retrieved has been blocked."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {224,
     "Access Denied. Before opening files in this location, you must first add the web site to your trusted sites "
     "list, browse to the web site, and select the option to login automatically."},
    {229, "The pipe is local."},
    {230, "The pipe state is invalid."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {234, "More data is available."},
    {240, "The session was canceled."},
    {254, "The specified extended attribute name was invalid."},
    {255, "The extended attributes are inconsistent."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {266, "The copy functions cannot be used."},
    {267, "The directory name is invalid."},
    {275, "The extended attributes did not fit in the buffer."},
    {276, "The extended attribute file on the mounted file system is corrupt."},
    {277, "The extended attribute table file is full."},
    {278, "The specified extended attribute handle is invalid."},
    {282, "The mounted file system does not support extended attributes."},
    {288, "Attempt to release mutex not owned by caller."},
    {298, "Too many posts were made to a semaphore."},
    {299, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {300, "The oplock request is denied."},
    {301, "An invalid oplock acknowledgment was received by the system."},
    {302, "The volume is too fragmented to complete this operation."},
    {303, "The file cannot be opened because it is in the process of being deleted."},
    {315, "The token representing the data is invalid."},
    {317, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {318, "The scope specified was not found."},
    {487, "Attempt to access invalid address."},
};

// Pairs a command word with the spelling of its constant. Both name tables use this type, which is
// what lets a single search function serve the two of them.
struct CommandName {
  // Compared for equality only, so the rows need no order. Should two constants of one table have
  // the same value, the earlier row gives the name.
  uint32_t word;
  // A string literal made from the constant's own identifier, so renaming the constant renames it
  // in the logs too.
  const char* name;
};

// Writes one row from a single identifier, so value and text cannot drift apart. The # operator
// takes the argument as it is spelled, without expanding it, and the text is therefore the name
// and not the number behind it. The macro is needed for the two tables below only and is undefined
// after them.
#define COMMAND_NAME(word) \
  { word, #word }

// The words searched for a record that is treated as an ATA command. A new command word needs a
// row here as well, or its log line reads "UnknownCommand"; nothing at compile time reports the
// missing row. The row can go anywhere in the table.
const CommandName kAtaCommandNames[] = {
    COMMAND_NAME(CMD_DEVICE_RESET),     COMMAND_NAME(CMD_ERASE_PREPARE),
    COMMAND_NAME(CMD_FREEZE_LOCK),      COMMAND_NAME(CMD_SMART_ENABLE),
    COMMAND_NAME(CMD_SMART_DISABLE),    COMMAND_NAME(CMD_INVALID_COMMAND),
    COMMAND_NAME(CMD_READ_SECTOR),      COMMAND_NAME(CMD_READ_SECTOR_EXT),
    COMMAND_NAME(CMD_READ_BUFFER),      COMMAND_NAME(CMD_IDENTIFY_DEVICE),
    COMMAND_NAME(CMD_SMART_READ_DATA),  COMMAND_NAME(CMD_SMART_READ_THRESHOLD),
    COMMAND_NAME(CMD_SMART_READ_LOG),   COMMAND_NAME(CMD_READ_SECTOR_48B),
    COMMAND_NAME(CMD_READ_DMA_EXT),     COMMAND_NAME(CMD_READ_DMA),
    COMMAND_NAME(CMD_READ_DMA_48B),     COMMAND_NAME(CMD_WRITE_SECTOR),
    COMMAND_NAME(CMD_WRITE_SECTOR_EXT), COMMAND_NAME(CMD_DOWNLOAD_MICROCODE),
    COMMAND_NAME(CMD_WRITE_BUFFER),     COMMAND_NAME(CMD_SET_PASSWORD),
    COMMAND_NAME(CMD_UNLOCK),           COMMAND_NAME(CMD_ERASE_UNIT),
    COMMAND_NAME(CMD_DISABLE_PASSWORD), COMMAND_NAME(CMD_SMART_WRITE_LOG),
    COMMAND_NAME(CMD_WRITE_DMA_EXT),    COMMAND_NAME(CMD_WRITE_DMA),
};

// The SCSI counterpart, kept apart from the ATA words because a word is looked up in just one set.
// The read and write constants differ in their length suffix, and each length has a row of its
// own: a record with SCSI_READ_16 is logged under that name and not as a general read.
const CommandName kScsiCommandNames[] = {
    COMMAND_NAME(SCSI_INVALID_COMMAND), COMMAND_NAME(SCSI_INQUIRY),  COMMAND_NAME(SCSI_READ_06),
    COMMAND_NAME(SCSI_READ_10),         COMMAND_NAME(SCSI_READ_12),  COMMAND_NAME(SCSI_READ_16),
    COMMAND_NAME(SCSI_READ_32),         COMMAND_NAME(SCSI_WRITE_06), COMMAND_NAME(SCSI_WRITE_10),
    COMMAND_NAME(SCSI_WRITE_12),        COMMAND_NAME(SCSI_WRITE_16), COMMAND_NAME(SCSI_WRITE_32),
};

#undef COMMAND_NAME

// Takes the table by reference to an array, so its length N is deduced and the loop below knows
// where to stop. Passing a pointer instead would lose the length and not compile, which rules out
// a separate count that could become wrong when rows are added.
template <size_t N>
std::string commandName(const CommandName (&table)[N], uint32_t word) {
  // A scan from the front that returns at the first match. The tables are a few dozen rows at
  // most, so they need no sorting, unlike the error texts. The literal is copied into the returned
  // string.
  for (const CommandName& c : table)
    if (c.word == word) return c.name;
  // Reached only after every row has been compared. The word's number is not part of the text, so
  // a caller that wants to tell unknown words apart has to log the number itself.
  return "UnknownCommand";
}

// Returns a pointer into the table, or null when the code has no row, and leaves the wording of
// the fallback to the caller. The caller must test for null before using the result, since
// appending a null pointer to a string is undefined.
const char* win32ErrorText(uint32_t code) {
  // Kept in a variable because it is needed twice: as the limit of the search and, afterwards, to
  // recognise a code above the last row.
  const auto end = std::end(kErrorTexts);
  // Finds the first row whose code is not less than the one asked for. The comparison takes a row
  // on the left and a bare number on the right, the only order in which lower_bound calls it, so
  // no dummy row has to be built for the search.
  const auto it =
      std::lower_bound(std::begin(kErrorTexts), end, code, [](const ErrorText& e, uint32_t c) { return e.code < c; });
  // The search gives a position, not a match, so both tests are needed. Code 35 has no row and
  // lands on 36, where the comparison fails and null is returned. An HRESULT such as 0x80070005 is
  // above the last row, 487, and gives the end position, which must not be dereferenced; hence the
  // end test comes first. Such a value is not reduced to the Windows code 5 inside it.
  return it != end && it->code == code ? it->text : nullptr;
}

}  // namespace

// Reads the code from the thread instead of taking it as a parameter, so it must run on the thread
// whose call failed. It does not check that a failure took place: with a last error of 0 the
// result is "Error(0): The operation completed successfully."
std::string GetLastErrorText() {
  // Taken before anything else runs: building the text may itself touch the value.
  const DWORD code = GetLastError();
  // The pointer exists only inside this statement, so the null case falls through to the line
  // below. Code 5 gives "Error(5): Access is denied."
  if (const char* text = win32ErrorText(code)) return "Error(" + std::to_string(code) + "): " + text;
  // Keeps the number in decimal, so a code without a row can still be looked up elsewhere: 35
  // gives "Unknown error code 35".
  return "Unknown error code " + std::to_string(code);
}

// Uses the code as an array index, so it depends on the result codes being numbered from 0 without
// gaps, in the order of the names. It takes any 32-bit value and does not fail on one out of
// range.
std::string CmdErrorToString(uint32_t code) {
  // The position of a name is its code: CMD_ERROR_NONE is 0, CMD_ERROR_ABORT is 6 and
  // CMD_ERROR_UNKN is 10. A name inserted in the middle shifts all later ones and mislabels their
  // codes, so the list has to change together with the numbering it mirrors.
  static const char* const kNames[] = {"CMD_ERROR_NONE", "CMD_ERROR_OPEN", "CMD_ERROR_IOCTL", "CMD_ERROR_EXEC",
                                       "CMD_ERROR_CCTO", "CMD_ERROR_EOM",  "CMD_ERROR_ABORT", "CMD_ERROR_IDNF",
                                       "CMD_ERROR_UNC",  "CMD_ERROR_ICRC", "CMD_ERROR_UNKN"};
  // The bound comes from the array itself and follows when a name is added. With eleven names, 10
  // is the last valid index and 11 gives the fallback. The parameter is unsigned, so a negative
  // value passed in arrives as a very large one and is caught by the same test.
  return code < std::size(kNames) ? kNames[code] : "Unknown Error Code";
}

// Reads only the command word of the record. The caller has to know that the record holds an ATA
// command: the word is not checked for its kind, and a SCSI record passed here is simply searched
// for among the ATA words.
std::string AtaCommandName(const CmdBase& cmd) {
  return commandName(kAtaCommandNames, cmd.command);
}
// Differs from the ATA version in the table alone. The two are separate functions because the
// choice of table rests with the caller, who knows which kind of command was sent; there is no
// second try in the other table when the word is not found.
std::string ScsiCommandName(const CmdBase& cmd) {
  return commandName(kScsiCommandNames, cmd.command);
}

#pragma once

#include <map>
#include <string>

// The reply table says what the device answers to each command. It is a text file of lines
//
//   COMMAND => REPLY
//
// split at the first "=>", with the blanks (spaces and tabs) around both sides trimmed. A line
// whose first non-blank character is # is a comment; a blank line is skipped. A COMMAND of *
// answers every command that has no line of its own. Both sides may hold five escapes: \r, \n,
// \t, \\ and \xHH (exactly two hex digits). A REPLY is sent followed by CR LF; an empty REPLY
// answers nothing. Lines may end in LF or CR LF, and may be as long as they like.
//
// Anything else is an error, named with the file and line: a bad escape, a line without "=>",
// a command given a second reply.

struct reply_table {
    std::map<std::string, std::string> replies;
};

// Reads the table from `text`. Gives an empty string, or the first error as
// "FILE:LINE: what is wrong".
std::string parse_reply_table(const std::string& text, const std::string& file_name,
                              reply_table& table);

// The bytes that answer a command: the table's reply, the * line's, or else the command and
// " OK" ("OK" alone for an empty command), followed by CR LF; nothing for an empty reply.
std::string answer_to(const reply_table& table, const std::string& command);

// The bytes written with the table's escapes, for messages and the log.
std::string escape_bytes(const std::string& bytes);

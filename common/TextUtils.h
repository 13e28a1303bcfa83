#pragma once
// Small text, size, address, host, dump and CPU-pinning helpers shared by the programs.
// IPv4 arguments are 4 bytes in network order. Every helper may run on any thread.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace MiscUtils {

// An empty suffix ends every text.
bool EndsWith(const std::string& text, const std::string& suffix);
// Replaces every occurrence, searching on after each inserted text; an empty `from` changes nothing.
void ReplaceString(std::string& text, const std::string& from, const std::string& to);
// Erases the first occurrence until none is left (occurrences formed by an erasure go too); an empty `part`
// changes nothing.
void RemoveSubstring(std::string& text, const std::string& part);
// A text of n characters or more becomes its head, "..", and its tail (n or n - 1 characters).
std::string ShortenDotted(const std::string& text, int n);

// The text with every byte that does not print as itself (controls, DEL, bytes above 0x7f) as "\xNN" and
// a backslash doubled, so that a line echoed from an input cannot move a terminal's cursor or hide itself.
std::string PrintableText(std::string_view text);

// "1.5 kB": divided by 1024 while above 1024, as many decimals as divisions.
std::string ReadableFileSize(long bytes);

// "%d.%d.%d.%d" and "%02X:%02X:%02X:%02X:%02X:%02X" into buf, cut to size; return buf.
char* FormatIP4(const unsigned char* addr, char* buf, size_t size);
char* FormatMAC(const unsigned char* mac, char* buf, size_t size);
// Four dotted numbers 0-255 (text after the fourth is not looked at); out is written only on true. Texts of
// 128 characters or more are refused.
bool IP4ToArr(const char* text, unsigned char* out);
bool IP4ToArr(const std::string& text, unsigned char* out);
// For each byte, (addr XOR net) AND mask is 0.
bool MatchSubnet(const unsigned char* addr, const unsigned char* net, const unsigned char* mask);
// "%u.%u.%u.%u" of the hexadecimal pairs at 0, 3, 6 and 9 of an IPv4 key, unvalidated, cut to size.
char* ExtractIP(const char* key, char* buf, size_t size);

// gethostname, at most 63 characters; "hostname-error" when it fails.
std::string GetHostName();
// Standard output is a terminal.
bool HasTTY();
// Sends data as one datagram to the unix socket at path. Throws std::runtime_error "<system text> : <step>".
void WriteToUnixDatagram(const std::string& path, const std::string& data);

}  // namespace MiscUtils

// The words of text (runs of anything but space, \t, \n, \v, \f and \r) joined by single spaces.
std::string squeeze(const std::string& text);

// Calls fn with each token of text split on any of the separators (runs of separators give no empty token).
// Returns true.
bool ForEachToken(const char* text, const char* separators, const std::function<void(const std::string&)>& fn);

// "%.*f %s" with units B, KB, MB, GB, TB; beyond TB the value alone ("%f"). Cut to size; returns buf.
char* ReadableFileSize(double bytes, char* buf, size_t size);

// 16 bytes a line: "%08x   ", "%02x " per byte, "   " and the printable characters; the last line padded
// with "00 " and "."; then one more line end. To standard output.
void HexDump(const void* data, size_t length);
// The same lines (the last padded with blanks), a line end and a NUL, cut to size. A whole dump needs
// 79 bytes per started line of 16 bytes plus 2.
void HexDumpToString(const void* data, size_t length, char* out, size_t size);

// Pins the calling thread to the given processors; ids beyond the online count are skipped with an error line.
// Returns true when setting the affinity failed.
bool SetCoreAffinity(const std::vector<unsigned>& coreIds);

// mimecodec.h - the decoders of MIME content and MIME header parameters that
// the content filter and the rule engine share.
//
// Received mail is decoded the way mail readers decode it, so that what the
// checks see is what the reader will show: base64 ignores every character
// outside its alphabet and runs on across line breaks (RFC 2045 6.8),
// quoted-printable keeps a malformed "=" sequence as it came (RFC 2045 6.7),
// header parameters follow RFC 2045 quoting (a ';' inside quotes is text,
// blanks may stand around '='), and file names come out of their RFC 2231
// and RFC 2047 encodings.  The strict base64 of the shared codecs stays for
// AUTH, where a stray character is an error.
//
// Everything here is bounded by its input: no decoder grows more than its
// input, and the parameter parser keeps at most kParamsMax parameters of at
// most kParamTextMax characters each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mta {

constexpr size_t kParamsMax = 200;      // parameters kept of one header field
constexpr size_t kParamTextMax = 4096;  // characters of one parameter value
constexpr int kParamSectionsMax = 100;  // RFC 2231 sections joined into one value

// Base64 over a stream of lines: the characters of an unfinished quantum
// wait in carry for the next call.  Characters outside the alphabet are
// skipped; "=" ends the quantum it pads.  Appends the bytes to out.
void b64_stream(std::string_view in, std::string& carry, std::string& out);
// The end of the stream: what carry still holds is decoded as far as it
// goes (two or three characters give one or two bytes) and carry emptied.
void b64_stream_end(std::string& carry, std::string& out);

// One line of quoted-printable content (without its line end): appends the
// decoded bytes, and the line end (LF) unless the line ends in a soft break.
void qp_line(std::string_view line, std::string& out);

// One parameter of a header field, its name lower-cased.  A value written
// as a quoted string has lost its quotes and escapes.
struct MimeParam {
    std::string name;
    std::string value;
};
// The parameters of a header field's value (the text after its colon): the
// first word (type or disposition) goes to head, lower-cased, and the
// parameters after it, in order, to params.  A quoted value keeps its
// backslashes (unescaped undoes them).
void mime_params(std::string_view value, std::string& head, std::vector<MimeParam>& params);
// The value of parameter base among params as a reader takes it: the plain
// form, and the RFC 2231 form ("base*" or the sections "base*0", "base*1"
// ..., each possibly percent-encoded), decoded.  Every distinct form found
// goes to out, the plain one first.
void mime_param_values(const std::vector<MimeParam>& params, std::string_view base,
                       std::vector<std::string>& out);
// A quoted value with its backslash escapes undone.
std::string unescaped(std::string_view value);
// A text with RFC 2047 encoded words ("=?charset?B?...?=", "=?charset?Q?...?=")
// decoded into their bytes (the charset is not converted); other text as it
// stands.
std::string rfc2047_decode(std::string_view text);

}  // namespace mta

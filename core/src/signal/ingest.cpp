#include "signal/ingest.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "large_buffer.h"
#include "number_format.h"
#include "signal/plain_records.h"
#include "unicode.h"

namespace korvel::signal {

namespace {

// ---------------------------------------------------------------------------
// The delimited-text reader: one scan over the whole input held in memory;
// unquoted fields are views into the text.
//
// Quoting: a field that starts with a double quote is quoted; inside it the
// delimiter, CR and LF belong to the field and "" stands for one quote. Text
// after the closing quote continues the field unquoted, a quote inside an
// unquoted field is an ordinary byte, and a quoted field left open runs to the
// end of the input (lenient readings; nothing is refused for its quoting).
// Records end at CR LF, LF or CR; a record ends at its CR, so the LF of a
// CR LF is consumed as a blank line ahead of the next record. Blank lines
// are skipped. A UTF-8 byte order mark at the very start is skipped and its
// bytes count as consumed.
//
// A reader may also start in the middle of a text, where another reading
// left off just after the line end of a record: `text` is then the rest of
// the text from there, and positions count from the text's start.
class DelimitedReader {
public:
    DelimitedReader(std::string_view text, char delimiter) : text_(text), delim_(delimiter) {}

    /// Where another reading left off in a longer text: `origin` bytes and
    /// `records` records (the header one of them) consumed, `line` the
    /// number of the line it stands on.
    struct Resume {
        std::size_t origin;
        std::uint64_t records;
        std::uint64_t line;
    };
    DelimitedReader(std::string_view rest, char delimiter, Resume at)
        : text_(rest), delim_(delimiter), origin_(at.origin), line_(at.line), records_(at.records) {}

    /// Reads the next record; false at the end of the input.
    bool next() {
        // The position of a record is taken before any skipping on its behalf.
        rec_index_ = records_;
        rec_line_ = line_;
        rec_byte_ = origin_ + i_;
        const char* t = text_.data();
        const std::size_t n = text_.size();
        if (i_ == 0 && origin_ == 0 && n >= 3 && std::memcmp(t, "\xEF\xBB\xBF", 3) == 0) i_ = 3;
        while (i_ < n && (t[i_] == '\r' || t[i_] == '\n')) {
            if (t[i_] == '\n') ++line_;
            ++i_;
        }
        if (i_ == n) return false;
        buf_.clear();
        spans_.clear();
        while (true) {  // one field per turn
            if (i_ < n && t[i_] == '"') {
                // Quoted: the content (with "" as one quote) goes to buf_,
                // then any unquoted continuation after the closing quote.
                ++i_;
                const std::size_t begin = buf_.size();
                bool closed = false;
                while (i_ < n) {
                    const auto* q = static_cast<const char*>(std::memchr(t + i_, '"', n - i_));
                    const std::size_t end = q != nullptr ? static_cast<std::size_t>(q - t) : n;
                    line_ += static_cast<std::uint64_t>(std::count(t + i_, t + end, '\n'));
                    buf_.append(t + i_, end - i_);
                    i_ = end;
                    if (i_ == n) break;
                    ++i_;  // the quote
                    if (i_ < n && t[i_] == '"') {
                        buf_.push_back('"');
                        ++i_;
                        continue;
                    }
                    closed = true;
                    break;
                }
                if (closed) {
                    const std::size_t s = i_;
                    while (i_ < n && !special(t[i_])) ++i_;
                    buf_.append(t + s, i_ - s);
                }
                spans_.push_back({begin, buf_.size(), true});
            } else {
                // Unquoted: a view into the text; quotes are ordinary bytes.
                const std::size_t s = i_;
                while (i_ < n && !special(t[i_])) ++i_;
                spans_.push_back({s, i_, false});
            }
            if (i_ == n) break;
            const char c = t[i_++];
            if (c == delim_) continue;
            if (c == '\n') ++line_;
            break;  // CR or LF ends the record
        }
        ++records_;
        return true;
    }

    std::size_t field_count() const { return spans_.size(); }
    std::string_view field(std::size_t i) const {
        const Span& s = spans_[i];
        return (s.in_buf ? std::string_view(buf_) : text_).substr(s.begin, s.end - s.begin);
    }

    /// The bytes consumed so far: after a record, up to and with the line
    /// end that ended it.
    std::size_t consumed() const { return origin_ + i_; }
    /// The number of the line the reader stands on: 1 plus the line feeds
    /// consumed.
    std::uint64_t line() const { return line_; }

    std::uint64_t rec_index() const { return rec_index_; }
    std::uint64_t rec_line() const { return rec_line_; }
    std::uint64_t rec_byte() const { return rec_byte_; }

private:
    struct Span {
        std::size_t begin, end;
        bool in_buf;  ///< in buf_ (quoted fields) rather than in the text
    };

    bool special(char c) const { return c == delim_ || c == '\r' || c == '\n'; }

    std::string_view text_;
    char delim_;
    std::size_t origin_ = 0;  ///< the offset of `text_` in the whole text
    std::size_t i_ = 0;
    std::uint64_t line_ = 1;
    std::uint64_t records_ = 0;
    std::uint64_t rec_index_ = 0, rec_line_ = 1, rec_byte_ = 0;
    std::string buf_;           ///< the content of quoted fields, back to back
    std::vector<Span> spans_;   ///< the fields of the current record
};

/// The reader's text for a record that is not valid UTF-8, or nullopt.
std::optional<std::string> utf8_record_error(const DelimitedReader& r) {
    for (std::size_t f = 0; f < r.field_count(); ++f) {
        const std::string_view field = r.field(f);
        const std::size_t valid = unicode::utf8_valid_prefix(field);
        if (valid == field.size()) continue;
        return "CSV parse error: record " + std::to_string(r.rec_index()) + " (line " +
               std::to_string(r.rec_line()) + ", field: " + std::to_string(f) +
               ", byte: " + std::to_string(r.rec_byte()) + "): invalid utf-8: invalid UTF-8 in field " +
               std::to_string(f) + " near byte index " + std::to_string(valid);
    }
    return std::nullopt;
}

std::string width_error(const DelimitedReader& r, std::size_t width) {
    return "CSV error: record " + std::to_string(r.rec_index()) + " (line: " +
           std::to_string(r.rec_line()) + ", byte: " + std::to_string(r.rec_byte()) +
           "): found record with " + std::to_string(r.field_count()) +
           " fields, but the previous record has " + std::to_string(width) + " fields";
}

/// The cell at `index` of the current record as a float; `word` names the
/// column in messages.
Result<double> parse_cell(const DelimitedReader& r, std::size_t index, std::uint64_t row,
                          std::string_view word) {
    if (index >= r.field_count()) {
        return row_error(row, "missing the " + std::string(word) + " column");
    }
    const std::string_view cell = unicode::trim_white_space(r.field(index));
    if (auto v = parse_decimal(cell, DecimalSyntax{true, true})) return *v;
    return row_error(row, "could not parse " + std::string(word) + " value '" + std::string(cell) + "'");
}

std::vector<std::string> header_names(const DelimitedReader& r) {
    std::vector<std::string> names;
    names.reserve(r.field_count());
    for (std::size_t f = 0; f < r.field_count(); ++f) names.emplace_back(r.field(f));
    return names;
}

}  // namespace

std::optional<std::size_t> find_time_column(std::span<const std::string> names) {
    // Full Unicode lower-casing maps a non-ASCII character to an ASCII one only
    // for U+212A KELVIN SIGN (to k), and no candidate holds a k; so comparing
    // ASCII-lower-cased bytes with the (ASCII) candidates decides the same.
    std::vector<std::string> forms;
    forms.reserve(names.size());
    for (const auto& name : names) {
        std::string form(unicode::trim_white_space(name));
        for (char& ch : form) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        forms.push_back(std::move(form));
    }
    for (std::string_view candidate : kTimeColumnNames) {
        for (std::size_t i = 0; i < forms.size(); ++i) {
            if (forms[i] == candidate) return i;
        }
    }
    return std::nullopt;
}

CoreError row_error(std::uint64_t row, std::string_view message) {
    std::string text = "row " + std::to_string(row) + ": ";
    text.append(message);
    return CoreError::trace_read(std::move(text), row);
}

CoreError ingest_error(std::string message, std::string_view path) {
    CoreError e = CoreError::trace_read(std::move(message));
    e.with_path(path);
    return e;
}

CoreError attach_trace_path(CoreError error, std::string_view path) {
    error.with_path(path);
    return error;
}

Result<Trace> build_trace_from_columns(std::vector<double> times, NamedColumns columns) {
    auto trace = Trace::create(std::move(times));
    if (!trace.ok()) return CoreError::trace_read(trace.error().message());
    // The first failing column in list order is the one reported.
    std::vector<Trace::CheckedColumn> checked;
    checked.reserve(columns.size());
    for (auto& [name, values] : columns) {
        auto column = trace->check_column(std::move(name), std::move(values));
        if (!column.ok()) return CoreError::trace_read(column.error().message());
        checked.push_back(std::move(column).value());
    }
    auto added = trace->add_checked_columns(std::move(checked));
    if (!added.ok()) return CoreError::trace_read(added.error().message());
    return std::move(trace).value();
}

Result<Trace> columns_to_trace(NamedColumns columns, std::string_view path) {
    if (columns.empty()) return ingest_error("the file has no numeric columns", path);
    std::vector<std::string> names;
    names.reserve(columns.size());
    for (const auto& c : columns) names.push_back(c.first);
    const std::size_t tc = find_time_column(names).value_or(0);
    std::vector<double> times = std::move(columns[tc].second);
    columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(tc));
    auto trace = build_trace_from_columns(std::move(times), std::move(columns));
    if (!trace.ok()) return attach_trace_path(std::move(trace).error(), path);
    return trace;
}

namespace {

/// The trace of one column of values per header field, field `tc` holding
/// the times.
Result<Trace> trace_from_fields(std::vector<std::string> names, std::vector<std::vector<double>> fields,
                                std::size_t tc) {
    NamedColumns columns;
    columns.reserve(names.size());
    for (std::size_t f = 0; f < names.size(); ++f) {
        if (f != tc) columns.emplace_back(std::move(names[f]), std::move(fields[f]));
    }
    return build_trace_from_columns(std::move(fields[tc]), std::move(columns));
}

}  // namespace

namespace {

/// Reads the data records from where `reader` stands to the end of `rest`
/// (the text it reads), appending each field to its column of `fields`
/// (field `tc` holds the times), after `handed_out` records read before.
Result<Trace> read_records(DelimitedReader& reader, std::string_view rest, std::vector<std::string> names,
                           std::size_t tc, std::vector<std::vector<double>> fields, std::uint64_t handed_out) {
    const std::size_t width = names.size();
    // Reserve for one record per line break, so the columns grow only once.
    // A record of `width` fields takes at least `width` bytes (its delimiters
    // and a terminator), which bounds the records by the text's size: blank
    // lines under a wide header must not reserve width times lines.
    std::size_t lines = static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n'));
    if (lines == 0) lines = static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\r'));
    lines = std::min(lines, rest.size() / width);
    for (auto& field : fields) reserve_large(field, field.size() + lines + 1);
    while (reader.next()) {
        const std::uint64_t row = handed_out + 2;
        ++handed_out;
        // A record of the wrong width is reported before its encoding.
        if (reader.field_count() != width) return row_error(row, width_error(reader, width));
        if (auto e = utf8_record_error(reader)) return row_error(row, *e);
        auto t = parse_cell(reader, tc, row, "time");
        if (!t.ok()) return std::move(t).error();
        fields[tc].push_back(*t);
        for (std::size_t f = 0; f < width; ++f) {
            if (f == tc) continue;
            auto v = parse_cell(reader, f, row, names[f]);
            if (!v.ok()) return std::move(v).error();
            fields[f].push_back(*v);
        }
    }
    return trace_from_fields(std::move(names), std::move(fields), tc);
}

/// The trace of the fast reading's records, and of the record reader's over
/// `rest` (the text from `plain.resume_at` on) where the fast reading
/// declined. `header_line` is the line the reader of the header stood on
/// after it.
Result<Trace> finish_read(std::vector<std::string> names, std::uint64_t header_line, detail::PlainRead plain,
                          std::string_view rest, char delimiter) {
    const std::size_t tc = find_time_column(names).value_or(0);
    plain.columns.resize(names.size());
    if (plain.complete) return trace_from_fields(std::move(names), std::move(plain.columns), tc);
    const std::uint64_t read = plain.columns[0].size();
    DelimitedReader reader(rest, delimiter,
                           DelimitedReader::Resume{plain.resume_at, 1 + read, header_line + plain.line_feeds});
    return read_records(reader, rest, std::move(names), tc, std::move(plain.columns), read);
}

}  // namespace

Result<Trace> detail::read_delimited_records(std::string_view text, char delimiter) {
    DelimitedReader reader(text, delimiter);
    if (!reader.next()) return CoreError::trace_read("the input has no columns");
    if (auto e = utf8_record_error(reader)) return CoreError::trace_read(std::move(*e));
    std::vector<std::string> names = header_names(reader);
    const std::size_t tc = find_time_column(names).value_or(0);
    std::vector<std::vector<double>> fields(names.size());
    return read_records(reader, text.substr(reader.consumed()), std::move(names), tc, std::move(fields), 0);
}

Result<Trace> read_delimited_trace(std::string_view text, char delimiter) {
    return detail::read_delimited_trace(text, delimiter, detail::kPlainChunkBytes);
}

Result<Trace> detail::read_delimited_trace(std::string_view text, char delimiter, std::size_t chunk_bytes) {
    // The header is read as always; the data records go to the fast reading
    // as far as it takes them, and the rest of a text it declines (every
    // failing text among them) is read record by record from where it
    // stopped.
    DelimitedReader reader(text, delimiter);
    if (!reader.next() || utf8_record_error(reader)) return read_delimited_records(text, delimiter);
    std::vector<std::string> names = header_names(reader);
    auto plain = read_plain_records(text, reader.consumed(), delimiter, names.size(), chunk_bytes);
    const std::string_view rest = text.substr(plain.resume_at);
    return finish_read(std::move(names), reader.line(), std::move(plain), rest, delimiter);
}

std::variant<Result<Trace>, file_io::FileFailure> read_delimited_file(file_io::ReadFile& file, char delimiter) {
    return detail::read_delimited_file(file, delimiter, detail::kPlainChunkBytes);
}

std::variant<Result<Trace>, file_io::FileFailure> detail::read_delimited_file(file_io::ReadFile& file,
                                                                                char delimiter,
                                                                                std::size_t chunk_bytes) {
    // The file's start, until it holds the whole header record: a record
    // that reaches the end of the bytes read may go on in the next ones.
    std::string head;
    bool at_end = false;
    std::size_t want = std::max<std::size_t>(chunk_bytes, 1);
    while (true) {
        const std::size_t had = head.size();
        head.resize(had + want);
        auto got = file.read(head.data() + had, want);
        if (auto* failure = std::get_if<file_io::FileFailure>(&got)) return std::move(*failure);
        head.resize(had + std::get<std::size_t>(got));
        at_end = head.size() == had;
        DelimitedReader reader(head, delimiter);
        if (at_end || (reader.next() && reader.consumed() < head.size())) break;
        want = head.size();
    }
    // A header that is missing or not valid UTF-8 is reported as the record
    // reader reports it, which reads no further.
    DelimitedReader reader(head, delimiter);
    if (!reader.next() || utf8_record_error(reader)) return read_delimited_records(head, delimiter);
    std::vector<std::string> names = header_names(reader);
    auto plain = read_plain_records(file, head, reader.consumed(), delimiter, names.size(), chunk_bytes);
    if (plain.failure) return std::move(*plain.failure);
    if (plain.complete) return finish_read(std::move(names), reader.line(), std::move(plain), {}, delimiter);
    // The record reader goes on from where the fast reading stopped: the
    // bytes from there are read once more (no more than the chunks in
    // flight when it stopped, unless it stopped early), never the file's
    // start again.
    std::string rest;
    if (auto failure = file.read_from(plain.resume_at, rest)) return std::move(*failure);
    return finish_read(std::move(names), reader.line(), std::move(plain), rest, delimiter);
}

}  // namespace korvel::signal

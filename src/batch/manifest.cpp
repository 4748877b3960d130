/*
 * Turns the text of a manifest into rows that can be run. parseCsv splits the bytes into records,
 * each with the line it starts on. parseManifest then indexes the header's known columns, checks
 * each data row, resolves its paths against the manifest's folder, and settles its name and seed.
 * Every check throws UsageError as "FILE:LINE: what", so a single bad row rejects the whole
 * manifest before anything reads it. readManifest only loads the file and hands the text on.
 * csvField writes fields by the same quoting rules parseCsv reads.
 */
#include "manifest.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "powderfit/modelfile.hpp"

namespace fs = std::filesystem;

namespace pf::batch {

namespace {

// [[noreturn]] lets each check end its branch without a return; `line` is the 1-based manifest
// line the message points at.
[[noreturn]] void fail(const std::string& file, int line, const std::string& what) {
    throw UsageError(file + ":" + std::to_string(line) + ": " + what);
}

// Only space and tab are blanks here: a carriage return is part of a line end, never trimmed as a
// blank.
bool blank(char c) { return c == ' ' || c == '\t'; }

// An all-blank string comes back empty, since the two indexes meet.
std::string trimmedBlanks(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string show(const std::string& s) { return "\"" + s + "\""; }

// The longest name whose files fit a file name of 255 bytes: NAME.error.json
// and its temporary file, ".tmp" and 10 letters.
constexpr std::size_t kLongestName = 255 - std::string_view(".error.json.tmp").size() - 10;

// nlohmann's dump with its default strict error handler throws on an invalid UTF-8 sequence, and
// that throw is the whole test.
bool utf8(const std::string& s) {
    try {
        (void)nlohmann::json(s).dump();  // the records' writer refuses what is not UTF-8
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

}  // namespace

// One pass of the outer loop makes one record and one pass of the inner loop makes one field; `i`
// is the read position and `line` the current 1-based line.
std::vector<CsvRecord> parseCsv(const std::string& input, const std::string& file) {
    std::string_view text = input;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte order mark
    std::vector<CsvRecord> out;
    std::size_t i = 0;
    // Raised on every line feed, including those inside quoted fields, so each record's line
    // matches what an editor shows.
    int line = 1;
    while (i < text.size()) {
        CsvRecord rec;
        rec.line = line;
        // Set by any non-empty field, any quoted field or any comma: a line of only blanks yields
        // one empty field, stays false and is dropped, while a line holding just "," is kept as
        // two empty fields.
        bool anyText = false;
        for (;;) {  // one field per pass
            std::string field;
            // `b` only peeks past leading blanks to see whether the field is quoted; for an
            // unquoted field `i` stays put and the blanks are trimmed afterwards.
            std::size_t b = i;
            while (b < text.size() && blank(text[b])) ++b;
            if (b < text.size() && text[b] == '"') {
                // Kept so an unclosed quote is reported on the line where it opened, not at the
                // end of the file.
                const int opened = line;
                i = b + 1;
                for (;;) {
                    if (i >= text.size()) fail(file, opened, "a quoted field is not closed by a quote");
                    const char c = text[i++];
                    if (c == '"') {
                        // A doubled quote inside quotes stands for one quote: "a""b" reads as a"b.
                        if (i < text.size() && text[i] == '"') {
                            field += '"';
                            ++i;
                            continue;
                        }
                        break;
                    }
                    // A line feed inside quotes stays in the field and is counted, so later
                    // records keep their true line numbers.
                    if (c == '\n') ++line;
                    field += c;
                }
                while (i < text.size() && blank(text[i])) ++i;
                // After the closing quote only blanks and then a comma or a line end may follow:
                // "a"b fails here.
                if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
                    fail(file, line, "expected a comma or the end of the line after a quoted field, got '" +
                                         std::string(1, text[i]) + "'");
                // A quoted field counts as text even when empty, so a line holding only "" is kept
                // as a record.
                anyText = true;
            } else {
                while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
                    // Quotes are allowed only around a whole field; without this, text like a"b
                    // would be read two ways.
                    if (text[i] == '"') fail(file, line, "a quote inside an unquoted field (quote the whole field)");
                    field += text[i++];
                }
                field = trimmedBlanks(field);
                if (!field.empty()) anyText = true;
            }
            rec.fields.push_back(field);
            // A comma always starts another field, so "a," gives the fields a and an empty one.
            if (i < text.size() && text[i] == ',') {
                ++i;
                anyText = true;
                continue;
            }
            break;
        }
        // A carriage return is accepted only as part of CR LF; a lone one, including one that ends
        // a field, fails at the next check.
        if (i < text.size() && text[i] == '\r') ++i;
        // When the text ends without a line feed, the last record still ends here normally.
        if (i < text.size()) {
            if (text[i] != '\n') fail(file, line, "a carriage return must be followed by a line feed");
            ++i;
        }
        ++line;
        if (anyText) out.push_back(std::move(rec));
    }
    return out;
}

// Leading and trailing blanks force quotes because parseCsv trims them from unquoted fields; for
// example a"b is written "a""b" and " x" is written with its blank inside quotes.
std::string csvField(const std::string& s) {
    const bool quote = s.find_first_of(",\"\r\n") != std::string::npos ||
                       (!s.empty() && (blank(s.front()) || blank(s.back())));
    if (!quote) return s;
    std::string r = "\"";
    for (char c : s) {
        if (c == '"') r += '"';
        r += c;
    }
    return r + "\"";
}

Manifest parseManifest(const std::string& text, const std::string& path) {
    Manifest m;
    // The absolute, normalized path also gives `folder`, so relative cells resolve against the
    // manifest's folder whatever the working folder is.
    m.path = fs::absolute(path).lexically_normal().string();
    const fs::path folder = fs::path(m.path).parent_path();
    const std::vector<CsvRecord> recs = parseCsv(text, path);
    // No records at all: an empty file or one of blank lines only.
    if (recs.empty())
        fail(path, 1, "expected a header line naming the columns parfile, measured (seed, name, options optional)");
    std::map<std::string, std::size_t> col;
    // Only the five known headers are indexed, and only they may not repeat; every other header
    // becomes a user column.
    for (std::size_t k = 0; k < recs[0].fields.size(); ++k) {
        const std::string& h = recs[0].fields[k];
        if (h == "parfile" || h == "measured" || h == "seed" || h == "name" || h == "options") {
            if (col.count(h)) fail(path, recs[0].line, "the column " + show(h) + " is named twice");
            col[h] = k;
        }
    }
    for (const char* need : {"parfile", "measured"})
        if (!col.count(need))
            fail(path, recs[0].line, std::string("expected a column named ") + need + " in the header line");
    // Every data row must have exactly as many fields as the header.
    const std::size_t width = recs[0].fields.size();
    std::map<std::string, int> lineOfName;
    for (std::size_t r = 1; r < recs.size(); ++r) {
        const CsvRecord& rec = recs[r];
        if (rec.fields.size() != width)
            fail(path, rec.line, "expected " + std::to_string(width) + " fields as in the header, got " +
                                     std::to_string(rec.fields.size()));
        Row row;
        // Equal to r - 1, the row's 0-based place among the data rows.
        row.index = m.rows.size();
        row.line = rec.line;
        row.parfile = rec.fields[col["parfile"]];
        row.measured = rec.fields[col["measured"]];
        if (row.parfile.empty()) fail(path, rec.line, "expected a parameter file in the parfile column");
        if (col.count("options")) row.options = rec.fields[col["options"]];
        // Decided from the parfile cell as written; it fixes which of the measured and options
        // rules below apply.
        row.modelFile = powderfit::isModelFile(row.parfile);
        if (row.modelFile && !row.measured.empty())
            fail(path, rec.line, "the model file " + show(row.parfile) +
                                     " names its measured files itself: expected an empty measured cell, got " +
                                     show(row.measured));
        if (row.modelFile && !row.options.empty())
            fail(path, rec.line, "the model file " + show(row.parfile) +
                                     " holds its fit settings itself ([fit]): expected an empty options cell, got " +
                                     show(row.options));
        if (!row.modelFile && row.measured.empty())
            fail(path, rec.line, "expected a spectrum file in the measured column");
        // The three-byte string makes NUL one of the searched characters; built from a plain C
        // string, it would end at the NUL.
        for (const std::string* f : {&row.parfile, &row.measured, &row.options})
            if (f->find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
                fail(path, rec.line, "a file name cannot hold a line break or a NUL byte");
        // std::filesystem's / drops `folder` when the cell is absolute, so absolute cells are kept
        // as given.
        row.parPath = (folder / row.parfile).lexically_normal().string();
        if (!row.modelFile) row.measuredPath = (folder / row.measured).lexically_normal().string();
        if (!row.options.empty()) row.optionsPath = (folder / row.options).lexically_normal().string();
        // An optional column is tested with count before col[...] each time, because operator[]
        // would insert a missing key at column 0 and later rows would then treat the column as
        // present.
        if (col.count("seed") && !rec.fields[col["seed"]].empty()) {
            const std::string& s = rec.fields[col["seed"]];
            unsigned long long v = 0;
            // Ten digits keep v far inside unsigned long long; the range test then decides. For
            // example, "2147483648" passes the length test but fails the range, and "-1" fails the
            // digit test.
            bool ok = s.size() <= 10;
            for (char c : s) ok = ok && c >= '0' && c <= '9', v = v * 10 + static_cast<unsigned>(c - '0');
            if (!ok || v > 2147483647ull)
                fail(path, rec.line, "expected a seed from 0 to 2147483647, got " + show(s));
            row.seed = static_cast<std::uint32_t>(v);
        }
        if (col.count("name")) row.name = rec.fields[col["name"]];
        // The stem drops only the last extension: "data/run7.xy" gives run7 and "a.b.xy" gives
        // a.b.
        if (row.name.empty()) row.name = fs::path(row.modelFile ? row.parfile : row.measured).stem().string();
        // The cells outside the five known columns are kept in header order, keyed by their header
        // text.
        for (std::size_t k = 0; k < width; ++k)
            if (k != col["parfile"] && k != col["measured"] && !(col.count("seed") && k == col["seed"]) &&
                !(col.count("name") && k == col["name"]) && !(col.count("options") && k == col["options"]))
                row.columns.emplace_back(recs[0].fields[k], rec.fields[k]);
        // "." and ".." would name folders, not files.
        if (row.name.empty() || row.name == "." || row.name == ".." ||
            row.name.find_first_of(std::string("/\\\r\n\t\0", 6)) != std::string::npos)
            fail(path, rec.line, "expected a name usable as a file name (no slashes, line breaks or tabs), got " +
                                     show(row.name));
        // 255 - 15 (".error.json.tmp") - 10 = 230 bytes.
        if (row.name.size() > kLongestName)
            fail(path, rec.line, "expected a name of at most " + std::to_string(kLongestName) + " bytes, got " +
                                     std::to_string(row.name.size()) +
                                     " (NAME.error.json, while it is written, must fit the 255 bytes of a file name)");
        if (!utf8(row.name))
            fail(path, rec.line, "expected a name in UTF-8 (it names the row in its records and the table); " +
                                     std::string(col.count("name") ? "" : "add a name column and ") +
                                     "give the row a name in UTF-8");
        // Names are compared byte for byte; the map keeps the first line that used each name, and
        // the message reports it.
        if (auto [it, fresh] = lineOfName.emplace(row.name, rec.line); !fresh)
            fail(path, rec.line, "the name " + show(row.name) + " is already used on line " + std::to_string(it->second) +
                                     " (names must differ: they name the output files)");
        // A given seed, even 0, wins over the one derived from the name.
        row.effectiveSeed = row.seed ? *row.seed : seedFromName(row.name);
        m.rows.push_back(std::move(row));
    }
    // NAME.error.json is the failure record of NAME: no other row may have it as its results file.
    for (const Row& row : m.rows)
        if (row.name.size() > 6 && row.name.ends_with(".error") &&
            lineOfName.count(row.name.substr(0, row.name.size() - 6)))
            fail(path, row.line, "the name " + show(row.name) + " would overwrite the failure record of row " +
                                     show(row.name.substr(0, row.name.size() - 6)));
    return m;
}

// Binary mode hands CR LF bytes to parseCsv unchanged, so its own line-end rules apply.
Manifest readManifest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Being a UsageError, a manifest that cannot be opened ends with the usage status before
    // anything runs.
    if (!in) throw UsageError(path + ": cannot open the manifest");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parseManifest(text, path);
}

}  // namespace pf::batch

// Streaming output of zem check.

#include "check_report.h"

#include "zem_output.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zem
{

namespace
{

using Json = nlohmann::ordered_json;

// Writes findings either as capped lines of text or as one JSON object built in pieces. Add opens
// the output on first use, counts the finding by severity and kind, and then writes it. In JSON,
// problems tied to a file go straight into the open "problems" array; the other findings wait in
// scratch files, because the stream can hold only one open array at a time. Finish closes that
// array, copies the scratch files in as the next two lists and ends with the counts. It must come
// last, since the object is closed after it.
std::string Dump(const Json &j, int indent) { return JsonText(j, indent); }

// An item of a JSON list, indented to sit inside the top-level object.
std::string Item(const Json &j)
{
    // JSON escapes newlines inside strings, so each '\n' found here is layout and can safely be
    // followed by the extra indent.
    std::string text = Dump(j, 2), out = "    ";
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += "    ";
    }
    return out;
}

// The field's flags pick the JSON type: string, real number, or integer when neither is set. The
// ordered JSON type keeps the keys in the order FindingRecord gives them.
Json FindingJson(const Finding &f)
{
    Json j;
    for (const FindingField &field : FindingRecord(f)) {
        if (field.text)
            j[field.key] = field.value;
        else if (field.real)
            j[field.key] = field.realNumber;
        else
            j[field.key] = field.number;
    }
    return j;
}

std::FILE *NewSpill()
{
    // A tmpfile is removed when it is closed, so the fclose calls in the destructor are all the
    // cleanup it needs.
    std::FILE *f = std::tmpfile();
    if (f == nullptr)
        throw std::runtime_error(std::string("cannot make a scratch file for the JSON output: ") +
                                 std::strerror(errno));
    return f;
}

}  // namespace

Report::Report(std::ostream &o, bool j, const ReportSummary &s) : out(o), json(j), summary(s) {}

Report::~Report()
{
    if (datasetSpill != nullptr)
        std::fclose(datasetSpill);
    if (warningSpill != nullptr)
        std::fclose(warningSpill);
}

void Report::Open()
{
    if (opened)
        return;
    opened = true;
    if (!json)
        return;
    Json head;
    head["header"] = summary.header;
    head["blocks"] = summary.blocks;
    head["time_states"] = summary.timeStates;
    head["files"] = summary.files;
    head["decoded"] = summary.decode;
    // The object stays open: its "problems" list follows as the problems are found.
    std::string text = Dump(head, 2);
    text.erase(text.size() - 2);  // "\n}"
    out << text << ",\n  \"problems\": [";
}

std::string Report::Describe(const std::string &kind, Severity s) const
{
    static const std::map<std::string, std::string> names = {
        {"times", "time state findings"},
        {"cycles", "cycle findings"},
        {"table", "bricks that differ from the block table"},
        {"unusable", "files the reader cannot use"},
        {"short", "files shorter than their container needs"},
        {"trailing", "files with bytes after their last brick"},
        {"grid", "bricks that do not fit the grid"},
        {"overlap", "overlapping blocks"},
        {"uncovered", "time states with zones no block covers"},
        {"decode", "files that cannot be decoded"},
        {"index", "brick headers of another block or time state"},
        {"outside", "block files outside the header's directory"},
    };
    // A kind missing from the table still gets a usable name: "stopped" becomes "stopped
    // findings".
    auto it = names.find(kind);
    std::string name = it != names.end() ? it->second : kind + " findings";
    return s == Severity::Warning ? name + " (warnings)" : name;
}

void Report::WriteText(const Finding &f)
{
    if (!f.path.empty())
        out << f.path << ": block " << f.block << ", time state " << f.ts << " (cycle " << f.cycle
            << "): ";
    else {
        out << summary.header << ": ";
        if (f.ts >= 0)
            out << "time state " << f.ts << " (cycle " << f.cycle << "): ";
    }
    if (f.severity == Severity::Warning)
        out << "warning: ";
    out << f.reason << "\n";
}

void Report::WriteJsonItem(std::FILE *&spill, long long &count, const std::string &item)
{
    if (spill == nullptr)
        spill = NewSpill();
    // The separator goes before each item, so the list never ends in a comma. The count also tells
    // Finish whether the list is empty.
    std::string text = (count == 0 ? "\n" : ",\n") + item;
    if (std::fwrite(text.data(), 1, text.size(), spill) != text.size())
        throw std::runtime_error(std::string("cannot write a scratch file for the JSON output: ") +
                                 std::strerror(errno));
    ++count;
}

void Report::Add(const Finding &f)
{
    Open();
    if (f.severity == Severity::Problem)
        ++problems;
    else
        ++warnings;
    // Severity is part of the key, so warnings and problems of the same kind are counted apart and
    // each get their own allowance of text lines.
    const auto key = std::make_pair(static_cast<int>(f.severity), f.kind);
    // A new key starts at zero, which marks the first finding of its kind. The reference stays
    // valid because nothing is erased from the map.
    long long &n = counts[key];
    if (n == 0)
        kindOrder.push_back(key);
    ++n;

    if (!json) {
        // n already includes this finding, so the tenth is still printed and the eleventh is only
        // counted.
        if (n <= kLinesPerKind)
            WriteText(f);
        return;
    }
    const std::string item = Item(FindingJson(f));
    if (f.severity == Severity::Warning)
        WriteJsonItem(warningSpill, warningItems, item);
    else if (f.path.empty())
        WriteJsonItem(datasetSpill, datasetProblems, item);
    else {
        out << (fileProblems == 0 ? "\n" : ",\n") << item;
        ++fileProblems;
    }
}

void Report::Refused(const std::string &reason)
{
    // Finish looks at this text to add "reason" to the JSON, or to leave out the closing summary
    // in text. Going through Add makes the refusal count as a problem, so "ok" comes out false.
    refusal = reason;
    Finding f;
    f.kind = "header";
    f.reason = reason;
    Add(f);
}

namespace
{

// Copies a scratch file's list into the output.
void CopySpill(std::FILE *spill, std::ostream &out)
{
    if (spill == nullptr)
        return;
    // C requires a repositioning call between writing and reading the same stream; this one also
    // returns to the first item.
    std::rewind(spill);
    char buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, spill)) > 0)
        out.write(buffer, static_cast<std::streamsize>(n));
}

}  // namespace

void Report::Finish()
{
    if (finished)
        return;
    finished = true;
    // With no findings nothing has been opened yet, and the JSON still needs its head and its
    // empty lists.
    Open();
    if (json) {
        out << (fileProblems == 0 ? "]" : "\n  ]") << ",\n  \"dataset_problems\": [";
        CopySpill(datasetSpill, out);
        out << (datasetProblems == 0 ? "]" : "\n  ]") << ",\n  \"warnings\": [";
        CopySpill(warningSpill, out);
        out << (warningItems == 0 ? "]" : "\n  ]") << ",\n";
        Json tail;
        Json byKind = Json::object();
        for (const auto &key : kindOrder)
            byKind[key.first == static_cast<int>(Severity::Problem) ? "problems" : "warnings"]
                  [key.second] = counts[key];
        tail["counts"] = byKind;
        tail["problem_count"] = problems;
        tail["warning_count"] = warnings;
        if (!refusal.empty())
            tail["reason"] = refusal;
        tail["ok"] = problems == 0;
        std::string text = Dump(tail, 2);
        // The tail's own closing brace ends the object that Open left unfinished.
        out << text.substr(2) << "\n";  // without the opening "{\n"
        out.flush();
        return;
    }

    for (const auto &key : kindOrder) {
        // With 25 findings of a kind, 10 were printed, so this line says "and 15 more" and "25 in
        // all".
        const long long n = counts[key];
        if (n > kLinesPerKind)
            out << summary.header << ": ... and " << (n - kLinesPerKind) << " more "
                << Describe(key.second, static_cast<Severity>(key.first)) << " (" << n
                << " in all; --json lists every one)\n";
    }
    if (!refusal.empty()) {
        out.flush();
        return;
    }
    out << (summary.decode ? "checked and decoded " : "checked ");
    if (checkedOnly >= 0)
        out << "the first " << checkedOnly << " of ";
    out << summary.files << " files (" << summary.blocks << " blocks x " << summary.timeStates
        << " time states): ";
    if (problems == 0)
        out << "no problems";
    else
        out << problems << " problem" << (problems == 1 ? "" : "s");
    if (warnings > 0)
        out << ", " << warnings << " warning" << (warnings == 1 ? "" : "s");
    out << "\n";
    out.flush();
}

}  // namespace zem

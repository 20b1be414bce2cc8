// The findings of zem check, streamed as they are found: a few lines of text per kind of
// finding followed by a count of the rest, or every finding in one JSON object. Memory
// stays bounded whatever the number of findings: text keeps only counts, JSON writes the
// file problems straight to its output and keeps the other lists in scratch files until
// the object is closed.
#ifndef ZEM_TOOL_CHECK_REPORT_H
#define ZEM_TOOL_CHECK_REPORT_H

#include <zem_finding.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace zem
{

struct ReportSummary {
    std::string header;
    int blocks = 0;
    int timeStates = 0;
    long long files = 0;
    bool decode = false;
};

class Report
{
  public:
    // Lines per kind of finding in the text output before the rest is only counted.
    static const int kLinesPerKind = 10;

    Report(std::ostream &out, bool json, const ReportSummary &summary);
    ~Report();
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;

    void Add(const Finding &f);
    // The header itself was refused: the report says why and holds nothing else.
    void Refused(const std::string &reason);
    // The check looked at only the first n files (it stopped where the reader would):
    // the summary line says so.
    void CheckedOnly(long long n) { checkedOnly = n; }
    // Closes the output: the counts, the summary line or the end of the JSON object.
    void Finish();

    long long Problems() const { return problems; }
    long long Warnings() const { return warnings; }

  private:
    void Open();
    void WriteText(const Finding &f);
    void WriteJsonItem(std::FILE *&spill, long long &count, const std::string &item);
    std::string Describe(const std::string &kind, Severity s) const;

    std::ostream &out;
    bool json;
    ReportSummary summary;
    bool opened = false;
    bool finished = false;
    std::string refusal;
    long long problems = 0, warnings = 0;
    long long checkedOnly = -1;  // the files checked when not all were (-1: all)
    long long fileProblems = 0;  // the JSON "problems" list, written as it grows
    long long datasetProblems = 0, warningItems = 0;
    std::FILE *datasetSpill = nullptr;
    std::FILE *warningSpill = nullptr;
    // Findings per (severity, kind), in the order the kinds first appeared.
    std::map<std::pair<int, std::string>, long long> counts;
    std::vector<std::pair<int, std::string>> kindOrder;
};

}  // namespace zem

#endif

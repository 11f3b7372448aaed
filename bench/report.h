// Text and JSON output of the step-timing benchmark: number formatting, a
// table of rows with right-aligned columns, and a small JSON writer.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "figures.h"

namespace bench {

// The report's stream (the original standard output).
void setReport(FILE* stream);
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string fmt(double v, int decimals = 1);
// a / b as "12.3x"; "inf" or "-" where b is 0.
std::string ratio(double a, double b);
std::string yes(bool ok);

// The first cell of each row is its label (left-aligned), the others are
// right-aligned to the widest cell of their column.
using Row = std::vector<std::string>;
void printTable(const std::vector<Row>& rows);

struct Json {
    std::string s;
    std::vector<bool> first{true};
    void openTop();
    void open(const std::string& k);
    void close();
    void num(const std::string& k, double v);
    void str(const std::string& k, const std::string& v);
    void flag(const std::string& k, bool v);

  private:
    void comma();
    void key(const std::string& k);
};

void jsonSummary(Json& j, const std::string& k, const Summary& s);
void jsonFigures(Json& j, const std::string& k, const Figures& f);

}  // namespace bench

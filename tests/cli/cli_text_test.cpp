// What leaves the command line as text: bytes from outside shown escaped, a report's
// fields that stay text in a spreadsheet, and a board that fits its terminal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/progress_board.h"
#include "cli/report_file.h"
#include "engine/shown_text.h"

namespace {

TEST(ShownText, ControlsAndBytesThatAreNotUtf8AreEscaped) {
    const struct {
        const char* name;
        std::string bytes;
        std::string utf8;
        std::string ascii;
    } cases[] = {
        {"plain text", "VK000001", "VK000001", "VK000001"},
        {"escape, bell, delete", "\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f", "\\x1b[2J\\x07\\x7f"},
        {"line ends and tabs", "a\r\nb\tc", "a\\x0d\\x0ab\\x09c", "a\\x0d\\x0ab\\x09c"},
        {"two-byte character", "\xc3\xa9", "\xc3\xa9", "\\xc3\\xa9"},
        {"four-byte character", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\\xf0\\x9f\\x98\\x80"},
        {"C1 control (CSI)", "\xc2\x9b" "2J", "\\xc2\\x9b2J", "\\xc2\\x9b2J"},
        {"first character past C1", "\xc2\xa0", "\xc2\xa0", "\\xc2\\xa0"},
        {"right-to-left override", "VK\xe2\x80\xae" "10", "VK\\xe2\\x80\\xae10", "VK\\xe2\\x80\\xae10"},
        {"last isolate, and the character after it", "\xe2\x81\xa9\xe2\x81\xaa", "\\xe2\\x81\\xa9\xe2\x81\xaa",
         "\\xe2\\x81\\xa9\\xe2\\x81\\xaa"},
        {"Latin-1 byte", "\xe9t\xe9", "\\xe9t\\xe9", "\\xe9t\\xe9"},
        {"stray continuation byte", "a\x80", "a\\x80", "a\\x80"},
        {"cut sequence at the end", "a\xe2\x82", "a\\xe2\\x82", "a\\xe2\\x82"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
        {"NUL inside", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown::utf8(c.bytes), c.utf8);
        EXPECT_EQ(shown::ascii(c.bytes), c.ascii);
    }
}

TEST(ReportField, FormulasStayTextAndTheFieldStaysUtf8) {
    const struct {
        std::string text;
        std::string field;
    } cases[] = {
        {"design.bin", "design.bin"},
        {"=1+2.bin", "'=1+2.bin"},
        {"+1", "'+1"},
        {"-2", "'-2"},
        {"@SUM(1)", "'@SUM(1)"},
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"\tab", "'\\x09ab"},
        {"\rab", "'\\x0dab"},
        {"a,b", "\"a,b\""},
        {"a=b", "a=b"},
        {"VK\xff\xfe", "VK\\xff\\xfe"},
        {"line\nbreak", "line\\x0abreak"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(csvField(c.text), c.field) << c.text;
}

// A job station's records, as CSV and as JSON Lines: every field there, formulas made
// text in the CSV only, text from outside escaped in both; a file of another layout
// is not added to.
TEST(JobReport, RecordsAreWholeInBothForms) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vorna-job-report-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    RunRecord record;
    record.serial = "VK\x1b[2J01";
    record.slot = "=cmd|' /C calc'!A0";
    record.operatorName = "ann, \"b\"";
    record.stationId = "line-3";
    record.jobSha256 = std::string(64, 'a');
    record.attempt = 2;
    record.exitStatus = 1;
    record.result = "verify failed";
    record.eraseSeconds = 1.26;
    record.location = 0x1021;
    for (const char* name : {"report.csv", "report.jsonl"}) {
        SCOPED_TRACE(name);
        const std::string path = (dir / name).string();
        std::string error;
        {
            ReportFile file;
            ASSERT_TRUE(file.open(path, ReportLayout::Job, error)) << error;
            ASSERT_TRUE(file.append(record, error)) << error;
        }
        std::ifstream in(path);
        std::string first;
        std::getline(in, first);
        if (std::string(name) == "report.csv") {
            EXPECT_EQ(first + "\n", kJobReportHeader);
            std::string line;
            std::getline(in, line);
            EXPECT_NE(line.find(",line-3,\"ann, \"\"b\"\"\",1.0.0,"), std::string::npos) << line;
            EXPECT_NE(line.find(",VK\\x1b[2J01,'=cmd|' /C calc'!A0,1021,"), std::string::npos) << line;
            EXPECT_NE(line.find(",2,verify failed,1,"), std::string::npos) << line;
        } else {
            const nlohmann::json object = nlohmann::json::parse(first);
            EXPECT_EQ(object["serial"], "VK\\x1b[2J01");
            EXPECT_EQ(object["slot"], "=cmd|' /C calc'!A0") << "JSON holds it as text already";
            EXPECT_EQ(object["operator"], "ann, \"b\"");
            EXPECT_EQ(object["attempt"], 2);
            EXPECT_EQ(object["exit_status"], 1);
            EXPECT_EQ(object["erase_seconds"], 1.3);
            EXPECT_EQ(object["usb_location"], "1021");
        }
        // The same file, opened for a run's records (another layout), is refused.
        ReportFile other;
        EXPECT_FALSE(other.open(path, ReportLayout::Run, error));
        EXPECT_NE(error.find("it is not added to"), std::string::npos) << error;
    }
    std::filesystem::remove_all(dir);
}

TEST(ProgressBoard, TheBoardFitsItsTerminal) {
    const std::vector<std::string> lines = {"VK000001     program   12.0%     1.20 MiB/s", "VK000002     programmed and verified",
                                            "VK000003     erase      1.0%     0.10 MiB/s", "VK000004     verify    99.0%     9.90 MiB/s"};
    const std::vector<bool> finished = {false, true, false, false};
    // Wide and high enough: every line whole.
    EXPECT_EQ(ProgressBoard::fit(lines, finished, {80, 24}), lines);
    // Narrow: each line cut before the last column, so none wraps.
    for (const std::string& row : ProgressBoard::fit(lines, finished, {30, 24})) EXPECT_LE(row.size(), 29u) << row;
    // Low: the modules at work first, the last row counting the rest.
    const std::vector<std::string> low = ProgressBoard::fit(lines, finished, {80, 4});
    ASSERT_EQ(low.size(), 3u) << "one row is the cursor's";
    EXPECT_EQ(low[0], lines[0]);
    EXPECT_EQ(low[1], lines[2]);
    EXPECT_EQ(low[2], "... 2 more: 1 at work, 1 finished");
    // A UTF-8 label is cut between characters, never inside one, each taken as two
    // columns wide as the widest are.
    const std::vector<std::string> cut = ProgressBoard::fit({"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}, {false}, {9, 24});
    EXPECT_EQ(cut.front(), "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
}

}  // namespace

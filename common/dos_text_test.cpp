/*
 * Checks that the text DosTextWriter puts in a file does not depend on where its buffer fills up.
 */
#include <gtest/gtest.h>

#include <string>

#include "dos_text.h"
#include "process.h"

namespace {

TEST(DosText, WriterEndsLinesWithCrLfAcrossBufferRefills)
{
    TempDir dir;
    auto writer = std::make_unique<DosTextWriter>();
    ASSERT_EQ(output_create((dir / "out").c_str(), &writer->file), 0);
    // One byte short of the buffer, so the first line's CR fills it and its LF goes in after a
    // flush.
    std::string line(DosTextWriter::capacity - 1, 'x');
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        dos_writer_put(*writer, line.data(), line.size());
        dos_writer_end_line(*writer);
        expected += line + "\r\n";
    }
    ASSERT_EQ(dos_writer_close(*writer), 0);
    EXPECT_EQ(read_file(dir / "out"), expected);
}

}  // namespace

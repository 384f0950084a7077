#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <random>
#include <string>

#include "process.h"

// What the artindex thread tests of every platform share: a rebuild's
// outcome and its comparison with the one read in turn, and the spool of
// long history lines they rebuild (each platform adds its own unreadable
// articles).

struct Rebuilt {
    ProcessResult result;
    std::string history;
};

// The threads change nothing: the same status, the same messages in the
// same order and the same history as the rebuild read in turn.
inline void expect_same_as_in_turn(const Rebuilt& r, const Rebuilt& in_turn)
{
    EXPECT_EQ(r.result.status, in_turn.result.status);
    EXPECT_EQ(r.result.out, in_turn.result.out);
    EXPECT_TRUE(r.history == in_turn.history)
        << r.history.size() << " history bytes where reading in turn gave " << in_turn.history.size();
}

// Lines of history of `total` bytes in all (each value and its CR LF), in
// values of about `each` bytes.
inline std::string ids_of_history_size(const std::string& tag, std::size_t total, std::size_t each)
{
    std::string text;
    for (std::size_t made = 0, n = 0; made < total; ++n) {
        std::size_t left = total - made;
        std::size_t size = left < 2 * each ? left : each;  // the last one takes the rest
        if (size < 16)
            size = 16;
        std::string head = "<" + tag + "." + std::to_string(n) + "@";
        std::string value = head + std::string(size - 2 - head.size() - 1, 'v') + ">";
        text += "Message-ID: " + value + "\n";
        made += value.size() + 2;
    }
    return text;
}

// One 250-octet id an article, digests of 8 to 40 ids, and articles whose
// lines come to just below, at and just above each size where a reading
// thread hands its lines back another way (a result of a few hundred bytes,
// one that fills a worker's buffer, one that is several of them). Calls
// `written` with each article's number and path once it is written.
inline void write_long_ids_spool(const std::string& spool,
                                 const std::function<void(int i, const std::string& path)>& written = {})
{
    std::mt19937 rng(7);
    const std::size_t sizes[] = {190, 192, 194, 4094, 4096, 4098, 56 * 1024 - 2, 56 * 1024, 56 * 1024 + 2,
                                 64 * 1024 - 2, 64 * 1024, 64 * 1024 + 2, 128 * 1024, 300 * 1024};
    for (int i = 0; i < 3000; ++i) {
        std::string group = spool + "/g" + std::to_string(i % 7) + "/s" + std::to_string(i % 3);
        std::string text = "Path: x\nSubject: s\n";
        switch (i % 4) {
        case 0: {
            std::string head = "<" + std::to_string(i) + "@";
            text += "Message-ID: " + head + std::string(250 - head.size() - 1, 'x') + ">\n";
            break;
        }
        case 1:
            if (i % 10 == 1) {
                int parts = 8 + static_cast<int>(rng() % 33);
                for (int part = 0; part < parts; ++part)
                    text += "\n-----\nFrom: a\nMessage-ID: <" + std::to_string(i) + "." + std::to_string(part) + "@d>\n";
            } else {
                text += "Message-ID: <" + std::to_string(i) + "@plain>\n";
            }
            break;
        case 2: {
            std::size_t size = sizes[(i / 4) % (sizeof sizes / sizeof sizes[0])];
            text += ids_of_history_size(std::to_string(i), size, 40 + rng() % 400);
            break;
        }
        default:
            text += "Message-ID: <" + std::to_string(i) + "@short>\n";
            break;
        }
        std::string path = group + "/" + std::to_string(i) + ".txt";
        write_file(path, text + "\nbody\n");
        if (written)
            written(i, path);
    }
}

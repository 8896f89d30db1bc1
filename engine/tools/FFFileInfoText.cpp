/*
 * Builds a multi-line text that describes an open format context: file name, format, size,
 * container metadata, a duration line, chapters, then the streams grouped under their programs,
 * then the streams no program listed. Each helper appends lines to one shared vector, and the
 * lines are joined with "\r\n" only at the end. A bool vector marks the streams that
 * AppendPrograms printed, so the final loop prints every other stream once. The context is only
 * read; the only allocation is a temporary codec context per stream, made to get its description.
 */
#include "engine/tools/FFFileInfoText.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "engine/load/FFLog.h"
#include "engine/load/FFUtils.h"
#include "engine/base/Myutils.h"
#include "engine/load/Unicodeprotocol.h"
#include "engine/load/FFAPI.h"
#include "engine/tools/FFDecoder.h"

namespace {

using TLines = std::vector<std::string>;

// Each piece of a metadata value between break characters is cut to this many bytes, so a whole
// entry line can be longer when several pieces are joined.
constexpr size_t kMaxPiece = 255;

// At most max bytes of a UTF-8 text, cut at a character boundary.
std::string CutText(const std::string& text, size_t max) {
    // text[max] exists once the size exceeds max, so the loop below may read it.
    if (text.size() <= max) {
        return text;
    }
    size_t length = max;
    // A continuation byte (top bits 10) at the cut point would split a character, so step back to
    // its lead byte. For example, "aé" is the bytes 61 C3 A9; with max 2, text[2] is A9, length
    // drops to 1, and the result is "a".
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
        --length;
    }
    return text.substr(0, length);
}

// The key left-aligned in 16 columns, counted in characters.
std::string PadKey(const std::string& key) {
    size_t characters = 0;
    for (char c : key) {
        // Only non-continuation bytes count, so a multi-byte character takes one column; keys of
        // 16 or more characters stay unpadded and push the colon right.
        characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return characters < 16 ? key + std::string(16 - characters, ' ') : key;
}

std::string EntryPrefix(const std::string& indent, const std::string& key) {
    return indent + "  " + PadKey(key) + ": ";
}

void AppendMetadata(TLines& lines, const AVDictionary* metadata, const std::string& indent) {
    if (!metadata) {
        return;
    }
    // A dictionary holding only "language" gives no block, because AppendStream already prints the
    // language in parentheses; any other non-null dictionary gets the heading.
    if (ff::av_dict_count(metadata) == 1 && ff::av_dict_get(metadata, "language", nullptr, 0)) {
        return;
    }
    lines.push_back(indent + "Metadata:");
    const AVDictionaryEntry* entry = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
    // continues the walk after it.
    while ((entry = ff::av_dict_get(metadata, "", entry, AV_DICT_IGNORE_SUFFIX))) {
        if (std::strcmp(entry->key, "language") == 0) {
            continue;
        }
        std::string line = EntryPrefix(indent, entry->key);
        const char* p = entry->value ? entry->value : "";
        while (*p) {
            // Text up to the next break character is appended, cut to kMaxPiece. A carriage return
            // becomes a space, and a line feed closes the line and continues on a new one with an
            // empty 16-column key. The other characters of the set are dropped. For example,
            // "a\r\nb" gives "…: a " and then "…: b" on its own line.
            const size_t length = std::strcspn(p, "\x08\x0a\x0b\x0c\x0d");
            line += CutText(std::string(p, length), kMaxPiece);
            p += length;
            if (*p == '\x0d') {
                line += ' ';
            } else if (*p == '\x0a') {
                lines.push_back(line);
                line = EntryPrefix(indent, "");
            }
            // Steps past a break character, never past the terminator.
            if (*p) {
                ++p;
            }
        }
        lines.push_back(line);
    }
}

int64_t FileSizeOf(AVFormatContext* ic) {
    int64_t size = 0;
    // The I/O size is asked only when the format reads through its own I/O context; a negative
    // error result counts as 0.
    if (!(ic->iformat && (ic->iformat->flags & AVFMT_NOFILE)) && ic->pb) {
        size = ff::avio_size(ic->pb);
        size = size < 0 ? 0 : size;
    }
    // Falls back to the on-disk size of the URL as a native file name; 0 if that fails too.
    if (size == 0 && ic->url) {
        const int64_t onDisk = GetFileSize(native_filename(ic->url));
        size = onDisk > 0 ? onDisk : 0;
    }
    return size;
}

std::string DurationLine(const AVFormatContext* ic) {
    // ic->duration and ic->start_time are in AV_TIME_BASE units. The bitrate is divided as an
    // integer, so 128999 b/s prints as "128 kb/s".
    std::string line = "Duration: " + DurationToStr(ic->duration);
    if (ic->start_time != AV_NOPTS_VALUE) {
        line += ", start: " + TimeText(ic->start_time, AVRational{1, AV_TIME_BASE});
    }
    line += ", bitrate: ";
    line += ic->bit_rate > 0 ? Format("%" PRId64 " kb/s", ic->bit_rate / 1000) : std::string("N/A");
    return line;
}

void AppendChapters(TLines& lines, const AVFormatContext* ic) {
    for (unsigned i = 0; i < ic->nb_chapters; ++i) {
        const AVChapter* chapter = ic->chapters[i];
        // Chapter times are turned into seconds with the chapter's own time base: start 90000 in
        // 1/90000 prints as 1.000000.
        const double base = av_q2d(chapter->time_base);
        lines.push_back(Format("Chapter #%u: start %.6f, end %.6f", i,
                                static_cast<double>(chapter->start) * base,
                                static_cast<double>(chapter->end) * base));
        AppendMetadata(lines, chapter->metadata, "  ");
    }
}

// The library's one-line description of the stream's codec, decoder side.
std::string CodecDescription(const AVStream* st) {
    // A context with no codec is enough to hold the copied parameters. It is freed on every path
    // after allocation, and a failed copy leaves the description empty.
    AVCodecContext* ctx = ff::avcodec_alloc_context3(nullptr);
    if (!ctx) {
        return {};
    }
    char buffer[256] = {};
    if (ff::avcodec_parameters_to_context(ctx, st->codecpar) >= 0) {
        ff::avcodec_string(buffer, sizeof(buffer), ctx, 0);
    }
    ff::avcodec_free_context(&ctx);
    return buffer;
}

std::string AspectText(const AVStream* st) {
    const AVCodecParameters* par = st->codecpar;
    // A SAR is shown only when the stream's ratio is set and differs from the codec parameters'
    // ratio.
    if (st->sample_aspect_ratio.num == 0 ||
        av_cmp_q(st->sample_aspect_ratio, par->sample_aspect_ratio) == 0) {
        return {};
    }
    AVRational dar{0, 1};
    // DAR = width·SAR.num : height·SAR.den, reduced with terms at most 1024·1024. For example,
    // 720x576 with SAR 16:15 gives 11520:8640, which reduces to 4:3.
    ff::av_reduce(&dar.num, &dar.den, static_cast<int64_t>(par->width) * st->sample_aspect_ratio.num,
                  static_cast<int64_t>(par->height) * st->sample_aspect_ratio.den, 1024 * 1024);
    return Format(", SAR %d:%d DAR %d:%d", st->sample_aspect_ratio.num, st->sample_aspect_ratio.den, dar.num,
                  dar.den);
}

bool BothTerms(AVRational rate) {
    // A zero term would make av_q2d or its inverse divide by zero, so such rates are left out.
    return rate.num != 0 && rate.den != 0;
}

std::string VideoRates(const AVStream* st) {
    std::string text;
    if (BothTerms(st->avg_frame_rate)) {
        text += RateText(av_q2d(st->avg_frame_rate), "fps");
    }
    if (BothTerms(st->r_frame_rate)) {
        text += RateText(av_q2d(st->r_frame_rate), "tbr");
    }
    if (BothTerms(st->time_base)) {
        // The time base is inverted into a rate: 1/90000 becomes 90000, printed as ", 90k tbn".
        text += RateText(1 / av_q2d(st->time_base), "tbn");
    }
    // The time base of the codec context that the stream search decoded with.
    const AVRational codecTimeBase = ff::av_stream_get_codec_timebase(st);
    if (BothTerms(codecTimeBase)) {
        text += RateText(1 / av_q2d(codecTimeBase), "tbc");
    }
    return text;
}

std::string Dispositions(int disposition) {
    static const char* const kNames[] = {
        " (default)", " (dub)",    " (original)",         " (comment)",         " (lyrics)",
        " (karaoke)", " (forced)", " (hearing impaired)", " (visual impaired)", " (clean effects)"};
    std::string text;
    // Bit i selects kNames[i], in the order of libavformat's AV_DISPOSITION_ flags; only the low
    // ten bits are read.
    for (size_t bit = 0; bit < std::size(kNames); ++bit) {
        if (disposition & (1 << bit)) {
            text += kNames[bit];
        }
    }
    return text;
}

void AppendStream(TLines& lines, const AVFormatContext* ic, unsigned index) {
    const AVStream* st = ic->streams[index];
    std::string line = Format("  Stream #%u", index);
    // Formats flagged AVFMT_SHOW_IDS also print the stream's own id in hex.
    if (ic->iformat && (ic->iformat->flags & AVFMT_SHOW_IDS)) {
        line += Format("[0x%x]", static_cast<unsigned>(st->id));
    }
    if (const AVDictionaryEntry* language = ff::av_dict_get(st->metadata, "language", nullptr, 0)) {
        line += Format("(%s)", language->value);
    }
    // The time base is reduced before printing, so 2/180000 prints as 1/90000. A 0/0 base gives
    // gcd 0, and the divisor is forced to 1 to avoid dividing by it.
    int64_t divisor =
        std::gcd(static_cast<int64_t>(st->time_base.num), static_cast<int64_t>(st->time_base.den));
    divisor = divisor == 0 ? 1 : divisor;
    line += Format(", %d/%d", static_cast<int>(st->time_base.num / divisor),
                   static_cast<int>(st->time_base.den / divisor));
    line += ": " + CodecDescription(st);
    line += AspectText(st);
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        line += VideoRates(st);
    }
    line += Dispositions(st->disposition);
    if (st->start_time != AV_NOPTS_VALUE) {
        line += ", start: " + TimeText(st->start_time, st->time_base);
    }
    if (st->duration != AV_NOPTS_VALUE) {
        line += ", duration: " + DurationToStr(st->duration, st->time_base);
    }
    lines.push_back(line);
    AppendMetadata(lines, st->metadata, "  ");
}

void AppendPrograms(TLines& lines, const AVFormatContext* ic, std::vector<bool>& shown) {
    if (ic->nb_programs == 0) {
        return;
    }
    unsigned listed = 0;
    // Each program gets a header line, its metadata and its streams, which are marked as shown.
    // listed counts every index entry, skipped or repeated, so the "No Program" heading appears
    // only when that total is below the stream count; FileInfoText then prints the unmarked
    // streams under it.
    for (unsigned p = 0; p < ic->nb_programs; ++p) {
        const AVProgram* program = ic->programs[p];
        const AVDictionaryEntry* name = ff::av_dict_get(program->metadata, "name", nullptr, 0);
        lines.push_back(Format("Program %d %s", program->id, name && name->value ? name->value : ""));
        AppendMetadata(lines, program->metadata, "  ");
        for (unsigned k = 0; k < program->nb_stream_indexes; ++k) {
            const unsigned index = program->stream_index[k];
            if (index < ic->nb_streams) {  // a damaged program list must not reach past the streams
                AppendStream(lines, ic, index);
                shown[index] = true;
            }
        }
        listed += program->nb_stream_indexes;
    }
    if (listed < ic->nb_streams) {
        lines.push_back("No Program");
    }
}

}  // namespace

std::string RateText(double AValue, const char* unit) {
    // The value is rounded to hundredths to pick a form. A fraction keeps two decimals (29.97
    // gives ", 29.97 fps"). A whole number that is not a multiple of 1000 has none (25 gives ", 25
    // tbr"). Multiples of 1000 are written in thousands (90000 gives ", 90k tbn").
    const auto v = static_cast<int64_t>(std::nearbyint(AValue * 100));
    if (v % 100 != 0) {
        return Format(", %3.2f %s", AValue, unit);
    }
    if (v % (100 * 1000) != 0) {
        return Format(", %1.0f %s", AValue, unit);
    }
    return Format(", %1.0fk %s", AValue / 1000, unit);
}

std::string TimeText(int64_t time, AVRational timeBase) {
    if (time == AV_NOPTS_VALUE) {
        return {};
    }
    const AVRational microseconds{1, AV_TIME_BASE};
    // Rescales to microseconds unless the time is already in them. For example, 180000 in 1/90000
    // becomes 2000000 and prints as "2.000000"; -500000 µs prints as "-0.500000".
    if (av_cmp_q(timeBase, microseconds) != 0) {
        time = ff::av_rescale_q(time, timeBase, microseconds);
    }
    // The sign is written apart so that a time between -1 s and 0 keeps it.
    const uint64_t magnitude = time < 0 ? 0 - static_cast<uint64_t>(time) : static_cast<uint64_t>(time);
    return Format("%s%" PRIu64 ".%.6" PRIu64, time < 0 ? "-" : "", magnitude / 1000000, magnitude % 1000000);
}

std::string MetadataBlock(const AVDictionary* metadata, const std::string& indent) {
    TLines lines;
    AppendMetadata(lines, metadata, indent);
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\r\n";
    }
    return text;
}

// The context must be non-null; sections are appended in the order the text shows them.
std::string FileInfoText(AVFormatContext* context) {
    AVFormatContext* ic = context;
    TLines lines;
    lines.push_back("File Name: " + (ic->url ? native_filename(ic->url) : std::string()));
    lines.push_back("Format Name: " + std::string(ic->iformat && ic->iformat->name ? ic->iformat->name : ""));
    if (ic->iformat && ic->iformat->long_name && *ic->iformat->long_name) {
        lines.push_back("Format Long Name: " + std::string(ic->iformat->long_name));
    }
    // FileSizeOf never returns a negative size, so the unsigned cast keeps the value.
    lines.push_back("File Size: " + FileSizeToStr(static_cast<uint64_t>(FileSizeOf(ic))));
    AppendMetadata(lines, ic->metadata, "");
    lines.push_back(DurationLine(ic));
    AppendChapters(lines, ic);
    std::vector<bool> shown(ic->nb_streams, false);
    AppendPrograms(lines, ic, shown);
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        if (!shown[i]) {
            AppendStream(lines, ic, i);
        }
    }
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\r\n";
    }
    return text;
}

std::string TCustomDecoder::GetFileInfoText() {
    if (!FFileHandle) {
        DoErrLog(AV_LOG_WARNING, "file not loaded.");
        return {};
    }
    return FileInfoText(FFileHandle);
}

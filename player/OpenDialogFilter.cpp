/*
 * Splits the player's "|"-separated filter string into the name filters a file dialog takes,
 * pairing each group name with its patterns and adding a lower-case copy of each pattern.
 */
#include "player/OpenDialogFilter.h"

#include <QString>

namespace player {

const char* const kOpenDialogFilter =
    "All supported "
    "files|*.3G2;*.3GP;*.AMR;*.ASF;*.AVI;*.FLV;*.M4V;*.MP4;*.MPG;*.MPEG;*.MKV;*.MOV;*.RM;*.RMVB;*.VOB;*.OGM;*"
    "."
    "DIVX;*.WMV;*.AAC;*.AC3;*.APE;*.DTS;*.FLAC;*.M4A;*.MKA;*.MP2;*.MP3;*.MPA;*.MPC;*.OFR;*.OGG;*.RA;*.SPX;*."
    "TTA;*.WAV;*.WMA;*.XVID|Video "
    "files|*.3G2;*.3GP;*.ASF;*.AVI;*.FLV;*.M4V;*.MP4;*.MPG;*.MPEG;*.MKV;*.MOV;*.RM;*.VOB;*.OGM;*.DIVX;*.WMV;*"
    "."
    "XVID|Audio "
    "files|*.AAC;*.AC3;*.AMR;*.APE;*.DTS;*.FLAC;*.M4A;*.MKA;*.MP2;*.MP3;*.MPA;*.MPC;*.OFR;*.OGG;*.RA;*.SPX;*."
    "TTA;*.WAV;*.WMA|All files|*.*";

QStringList OpenDialogNameFilters() {
    const QStringList parts = QString::fromLatin1(kOpenDialogFilter).split(QLatin1Char('|'));
    QStringList filters;
    // Parts come as name, patterns, name, patterns; the bound stops before a last name that has no
    // patterns after it.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns;
        for (const QString& pattern : parts[i + 1].split(QLatin1Char(';'))) {
            patterns << pattern;
            // Pattern "*.MP4" adds "*.mp4"; "*.*" has no capitals and is not doubled.
            if (pattern.toLower() != pattern) {
                patterns << pattern.toLower();
            }
        }
        filters << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return filters;
}

}  // namespace player

/*
 * Both methods expand the settings table, so each setting's line decides what happens.
 */
#include "engine/play/PlayerSettings.h"

TFileSettings TPlayerSettings::ForFile() const {
    TFileSettings file;
    STREVIO_PLAYER_SETTINGS(STREVIO_COPY_FOR_FILE)
    return file;
}

void TPlayerSettings::EndPlayback(bool forOpen) {
    STREVIO_PLAYER_SETTINGS(STREVIO_PUT_BACK_SETTING)
}

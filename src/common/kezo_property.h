// Integer system properties and the dump-directory helpers.
#pragma once

// An integer system property; 0 when missing, empty, not numeric or negative.
int kezoGetPropertyInt(const char* name);
// "camera.pxl.TalaPrism.loglevel".
int kezoGetLogLevelProperty();

int kezoPathExists(const char* path);
// mkdir with mode 0777, then logs the resulting permissions (or "error path").
int kezoMakeDir(const char* path);

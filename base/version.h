// The one version text of the server, the client and their package; the
// build reads it from here too, so it is written in exactly one place.
#pragma once

#define QS_VERSION "1.27c"

// The names of the files the server keeps in its working folder. The
// download refuses them as archive names, so a package can never overwrite
// one of them.
#pragma once

// The settings, read once at start-up and never written.
const char settingsname[] = "quillsync.ini";
// The chunks of the last block built, kept from one start to the next.
const char storename[] = "addoninfoblock.udp";
// Appended to an archive's name to name its package cache file.
const char cachesuffix[] = "-package.tmp";
// Held locked by the running server, so a second one in the same folder
// refuses to start; the kernel drops the lock when the process ends.
const char lockname[] = "quillsync.lock";

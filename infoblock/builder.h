// The builder of the addon info block: asks about each package, downloads
// and indexes it or reuses its cache file, compresses the block and hands it
// to the store.
#pragma once

// Builds the block into srv and the store; false when building failed (the
// builder has printed why).
bool buildchunk();

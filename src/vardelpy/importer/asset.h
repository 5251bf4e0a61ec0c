// Asset files: a read-only, seekable file object over an asset of an Android application.
#pragma once

namespace vdp {

// Module body of the asset definitions: ASSET_PREFIX, AssetFile, AssetFile_get_stream,
// InvalidAssetPathError. Runs after the import hook's body; makes no JNI call.
bool asset_body();

}  // namespace vdp

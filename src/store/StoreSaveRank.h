#pragma once

// The order in which a save writes records (StoredRecord::saveRank): every foreign key names a
// row of a lower rank, so it is written first.
namespace StoreSaveRank {
inline constexpr int conversation = 0;
inline constexpr int document = 1;
inline constexpr int chunk = 2;
inline constexpr int message = 3;  // a reply's sources name chunks
}  // namespace StoreSaveRank

#pragma once
// The stock content data of the skeleton game-server installation, embedded at build time from
// src/provision/data/ (the game's own files: the standard surfaces, the tyre names per stock car,
// and the stock cars' skin folders).

#include <string_view>
#include <vector>

namespace msup::provision {

// system/data/surfaces.ini: 923 bytes, CRLF line ends.
std::string_view defaultSurfacesIni();

// manager/ks_tyres.ini: 9329 bytes, LF line ends.
std::string_view defaultTyresIni();

// The stock skin folders below content/cars, "/"-separated, in table order: for each stock car
// the row content/cars/<car>/skins followed by one row per skin.
const std::vector<std::string_view>& stockSkinFolders();

}  // namespace msup::provision

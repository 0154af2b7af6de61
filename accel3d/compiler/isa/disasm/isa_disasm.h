// Readable text of machine-code words, read only through the codec's fields, so it cannot disagree
// with the encoder. One line per word; fields at zero are left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "inst_word_codec.h"

enum class WordKind { Cf, CfAlu, CfExport, CfMemExport, RatExport, Alu, Vtx, Tex, MemRead, DsRead, DsWrite, Gds };

// One word of the given kind; an ALU word is read alone (lane from its destination channel).
std::string DisasmWord(const InstWordCodec& codec, WordKind kind, const uint32_t* word);
// A control-flow word, its layout chosen by its kind bits and opcode.
std::string DisasmCfWord(const InstWordCodec& codec, const uint32_t* word);
// Control-flow code: count 64-bit words.
std::vector<std::string> DisasmCfWords(const InstWordCodec& codec, const uint32_t* words, size_t count);
// ALU code: count 64-bit words, split into groups at the last bit, literal words after each group.
std::vector<std::string> DisasmAluWords(const InstWordCodec& codec, const uint32_t* words, size_t count);
// Fetch code of one kind: count 128-bit words.
std::vector<std::string> DisasmFetchWords(const InstWordCodec& codec, WordKind kind, const uint32_t* words,
                                          size_t count);
// A whole program image: each control-flow word on its own line ("NN: text"), followed, indented,
// by the clause it starts, read at the address it names (ALU lanes and literals, fetch words).
// cfBytes is the image's control-flow size; a clause outside the image is shown as such.
std::vector<std::string> DisasmImage(const InstWordCodec& codec, const uint32_t* image, size_t dwords,
                                     uint32_t cfBytes);

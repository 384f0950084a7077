#pragma once

// Which reparse points are files or directories to their users. Shared by
// the spool tools' file layer and the interval gate's stamp file.

// True for the tags of reparse points whose filter keeps an ordinary file or
// directory behind them: its data held elsewhere (in the cloud, in a store
// of chunks, compressed, in an image) and given back on reading. Any other
// tag is something else: a link, a socket, a FIFO, a device, an app's
// alias, or a kind not known here.
inline bool reparse_tag_holds_data(unsigned long tag)
{
    // The cloud files' tag and its sixteen variants, 0x9000?01A.
    if ((tag & 0xFFFF0FFFu) == 0x9000001Au)
        return true;
    switch (tag) {
    case 0xC0000004u:  // hierarchical storage
    case 0x80000006u:  // hierarchical storage, second form
    case 0x80000007u:  // single-instance storage
    case 0x80000008u:  // backed by an image file
    case 0x80000013u:  // deduplicated
    case 0x80000017u:  // compressed by the overlay filter
    case 0x80000018u:  // a container's view of a host file
    case 0x90001018u:  // the same, second form
    case 0x9000001Cu:  // a projected file system's placeholder
    case 0x8000001Eu:  // synchronised storage
    case 0x80000021u:  // a synchronised folder's placeholder
        return true;
    default:
        return false;
    }
}

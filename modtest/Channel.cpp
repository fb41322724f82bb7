#include "Channel.h"

ChannelMode g_channelMode = ChannelMode::Serial;
uint8_t g_moduleAddress = 0;

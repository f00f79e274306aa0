<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ko_KR">
<context>
    <name>Session</name>
    <message>
        <source>Unable to start the video output: %1</source>
        <translation>영상 출력을 시작할 수 없습니다: %1</translation>
    </message>
    <message>
        <source>Unable to create the stream window: %1</source>
        <translation>스트리밍 창을 만들 수 없습니다: %1</translation>
    </message>
    <message>
        <source>Unable to create the stream&apos;s input key.</source>
        <translation>스트리밍 입력 키를 만들 수 없습니다.</translation>
    </message>
    <message>
        <source>Unable to initialize video decoder. Please check your streaming settings and try again.</source>
        <translation>비디오 디코더를 초기화할 수 없습니다. 스트리밍 설정을 확인한 후 다시 시도해 주세요.</translation>
    </message>
    <message>
        <source>Gamepad mouse mode active
Long press Start to deactivate</source>
        <translation>게임패드 마우스 모드 사용 중
끄려면 Start 버튼을 길게 누르세요</translation>
    </message>
    <message>
        <source>A different application is already running on the host. Stop it and try again.</source>
        <translation>호스트에서 다른 앱이 이미 실행 중입니다. 그 앱을 종료한 후 다시 시도해 주세요.</translation>
    </message>
    <message>
        <source>Host returned error: %1</source>
        <translation>호스트에서 오류가 발생했습니다: %1</translation>
    </message>
    <message>
        <source>Reconnecting to the same PC. Please wait.</source>
        <translation>같은 PC에 다시 연결하는 중입니다. 잠시 기다려 주세요.</translation>
    </message>
    <message>
        <source>The version of GeForce Experience on %1 is not supported by this build of KiVo. You must update KiVo to stream from %1.</source>
        <translation>%1의 GeForce Experience 버전은 이 KiVo에서 지원되지 않습니다. %1에서 스트리밍하려면 KiVo를 업데이트해야 합니다.</translation>
    </message>
    <message>
        <source>Your selection to enable remote desktop mouse mode may cause problems in games.</source>
        <translation>원격 데스크톱 마우스 모드를 켜면 게임에서 문제가 생길 수 있습니다.</translation>
    </message>
    <message>
        <source>Your settings selection to force software decoding may cause poor streaming performance.</source>
        <translation>소프트웨어 디코딩을 강제하도록 설정하여 스트리밍 성능이 떨어질 수 있습니다.</translation>
    </message>
    <message>
        <source>Using software decoding due to your selection to force AV1 without GPU support. This may cause poor streaming performance.</source>
        <translation>GPU가 지원하지 않는 AV1을 강제하도록 선택하여 소프트웨어 디코딩을 사용합니다. 스트리밍 성능이 떨어질 수 있습니다.</translation>
    </message>
    <message>
        <source>Your host software or GPU doesn&apos;t support encoding AV1.</source>
        <translation>호스트 소프트웨어나 GPU가 AV1 인코딩을 지원하지 않습니다.</translation>
    </message>
    <message>
        <source>Using software decoding due to your selection to force HEVC without GPU support. This may cause poor streaming performance.</source>
        <translation>GPU가 지원하지 않는 HEVC를 강제하도록 선택하여 소프트웨어 디코딩을 사용합니다. 스트리밍 성능이 떨어질 수 있습니다.</translation>
    </message>
    <message>
        <source>Your host PC doesn&apos;t support encoding HEVC.</source>
        <translation>호스트 PC가 HEVC 인코딩을 지원하지 않습니다.</translation>
    </message>
    <message>
        <source>Using software decoding due to your selection to force H.264 without GPU support. This may cause poor streaming performance.</source>
        <translation>GPU가 지원하지 않는 H.264를 강제하도록 선택하여 소프트웨어 디코딩을 사용합니다. 스트리밍 성능이 떨어질 수 있습니다.</translation>
    </message>
    <message>
        <source>Your client GPU doesn&apos;t support H.264 decoding. This may cause poor streaming performance.</source>
        <translation>이 PC의 GPU가 H.264 디코딩을 지원하지 않습니다. 스트리밍 성능이 떨어질 수 있습니다.</translation>
    </message>
    <message>
        <source>Your host PC and client PC don&apos;t support the same video codecs. This may cause poor streaming performance.</source>
        <translation>호스트 PC와 이 PC가 함께 지원하는 비디오 코덱이 없습니다. 스트리밍 성능이 떨어질 수 있습니다.</translation>
    </message>
    <message>
        <source>HDR is not supported using the H.264 codec.</source>
        <translation>H.264 코덱으로는 HDR을 사용할 수 없습니다.</translation>
    </message>
    <message>
        <source>This PC&apos;s GPU doesn&apos;t support 10-bit HEVC or AV1 decoding for HDR streaming.</source>
        <translation>이 PC의 GPU가 HDR 스트리밍에 필요한 10비트 HEVC 또는 AV1 디코딩을 지원하지 않습니다.</translation>
    </message>
    <message>
        <source>Your host PC doesn&apos;t support HDR streaming.</source>
        <translation>호스트 PC가 HDR 스트리밍을 지원하지 않습니다.</translation>
    </message>
    <message>
        <source>Using software decoding due to your selection to force HDR without GPU support. This may cause poor streaming performance.</source>
        <translation>GPU가 지원하지 않는 HDR을 강제하도록 선택하여 소프트웨어 디코딩을 사용합니다. 스트리밍 성능이 떨어질 수 있습니다.</translation>
    </message>
    <message>
        <source>This PC&apos;s GPU doesn&apos;t support AV1 Main10 decoding for HDR streaming.</source>
        <translation>이 PC의 GPU가 HDR 스트리밍에 필요한 AV1 Main10 디코딩을 지원하지 않습니다.</translation>
    </message>
    <message>
        <source>This PC&apos;s GPU doesn&apos;t support HEVC Main10 decoding for HDR streaming.</source>
        <translation>이 PC의 GPU가 HDR 스트리밍에 필요한 HEVC Main10 디코딩을 지원하지 않습니다.</translation>
    </message>
    <message>
        <source>Your host PC and client PC don&apos;t support the same HDR video codecs.</source>
        <translation>호스트 PC와 이 PC가 함께 지원하는 HDR 비디오 코덱이 없습니다.</translation>
    </message>
    <message>
        <source>Your host PC doesn&apos;t support YUV 4:4:4 streaming.</source>
        <translation>호스트 PC가 YUV 4:4:4 스트리밍을 지원하지 않습니다.</translation>
    </message>
    <message>
        <source>Your host PC doesn&apos;t support YUV 4:4:4 streaming for selected video codec.</source>
        <translation>호스트 PC가 선택한 비디오 코덱의 YUV 4:4:4 스트리밍을 지원하지 않습니다.</translation>
    </message>
    <message>
        <source>Using software decoding due to your selection to force YUV 4:4:4 without GPU support. This may cause poor streaming performance.</source>
        <translation>GPU가 지원하지 않는 YUV 4:4:4를 강제하도록 선택하여 소프트웨어 디코딩을 사용합니다. 스트리밍 성능이 떨어질 수 있습니다.</translation>
    </message>
    <message>
        <source>This PC&apos;s GPU doesn&apos;t support YUV 4:4:4 decoding for selected video codec.</source>
        <translation>이 PC의 GPU가 선택한 비디오 코덱의 YUV 4:4:4 디코딩을 지원하지 않습니다.</translation>
    </message>
    <message>
        <source>GeForce Experience 3.0 or higher is required for 4K streaming.</source>
        <translation>4K 스트리밍에는 GeForce Experience 3.0 이상이 필요합니다.</translation>
    </message>
    <message>
        <source>Your selected surround sound setting is not supported by the current audio device.</source>
        <translation>선택한 서라운드 사운드 설정을 현재 오디오 장치가 지원하지 않습니다.</translation>
    </message>
    <message>
        <source>Failed to open audio device. Audio will be unavailable during this session.</source>
        <translation>오디오 장치를 열지 못했습니다. 이번 세션에서는 소리가 나오지 않습니다.</translation>
    </message>
    <message>
        <source>An attached gamepad has no mapping and won&apos;t be usable. Visit the KiVo help to resolve this.</source>
        <translation>연결된 게임패드에 매핑이 없어 사용할 수 없습니다. KiVo 도움말에서 해결 방법을 확인해 주세요.</translation>
    </message>
    <message>
        <source>Your host PC&apos;s GPU doesn&apos;t support streaming video resolutions over 4K.</source>
        <translation>호스트 PC의 GPU가 4K를 넘는 해상도의 스트리밍을 지원하지 않습니다.</translation>
    </message>
    <message>
        <source>Video resolutions over 4K are not supported by the H.264 codec.</source>
        <translation>H.264 코덱은 4K를 넘는 해상도를 지원하지 않습니다.</translation>
    </message>
    <message>
        <source>Your codec selection and force hardware decoding setting are not compatible. This PC&apos;s GPU lacks support for decoding your chosen codec.</source>
        <translation>선택한 코덱과 하드웨어 디코딩 강제 설정을 함께 사용할 수 없습니다. 이 PC의 GPU는 선택한 코덱의 디코딩을 지원하지 않습니다.</translation>
    </message>
    <message>
        <source>Your selection to force hardware decoding cannot be satisfied due to missing hardware decoding support on this PC&apos;s GPU.</source>
        <translation>이 PC의 GPU가 하드웨어 디코딩을 지원하지 않아 하드웨어 디코딩을 강제할 수 없습니다.</translation>
    </message>
</context>
<context>
    <name>ConnectionStage</name>
    <message>
        <source>platform initialization</source>
        <translation>플랫폼 초기화</translation>
    </message>
    <message>
        <source>name resolution</source>
        <translation>주소 확인</translation>
    </message>
    <message>
        <source>audio stream initialization</source>
        <translation>오디오 스트림 초기화</translation>
    </message>
    <message>
        <source>RTSP handshake</source>
        <translation>RTSP 연결 협상</translation>
    </message>
    <message>
        <source>control stream initialization</source>
        <translation>제어 스트림 초기화</translation>
    </message>
    <message>
        <source>video stream initialization</source>
        <translation>비디오 스트림 초기화</translation>
    </message>
    <message>
        <source>input stream initialization</source>
        <translation>입력 스트림 초기화</translation>
    </message>
    <message>
        <source>control stream establishment</source>
        <translation>제어 스트림 연결</translation>
    </message>
    <message>
        <source>video stream establishment</source>
        <translation>비디오 스트림 연결</translation>
    </message>
    <message>
        <source>audio stream establishment</source>
        <translation>오디오 스트림 연결</translation>
    </message>
    <message>
        <source>input stream establishment</source>
        <translation>입력 스트림 연결</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Computer %1 has not been paired. Please open KiVo to pair before retrieving games list.</source>
        <translation>%1 PC가 페어링되지 않았습니다. 게임 목록을 불러오기 전에 KiVo를 열어 페어링해 주세요.</translation>
    </message>
    <message>
        <source>Please enter %1 on %2. This dialog will close when pairing is completed.</source>
        <translation>%2에 %1을(를) 입력하십시오. 페어링이 완료되면 이 대화 상자가 닫힙니다.</translation>
    </message>
    <message>
        <source>Pairing</source>
        <translation>페어링</translation>
    </message>
</context>
</TS>

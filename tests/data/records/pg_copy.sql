--
-- PostgreSQL database dump
--

SET statement_timeout = 0;
SET client_encoding = 'UTF8';

CREATE TABLE public.services (
    id integer NOT NULL,
    name text,
    port integer,
    proto text,
    aliases text,
    comment text
);

COPY public.services (id, name, port, proto, aliases, comment) FROM stdin;
1	tcpmux	1	tcp	\N	TCP port service multiplexer
2	echo	7	tcp	\N	\N
3	echo	7	udp	\N	\N
4	discard	9	tcp	sink null	\N
5	discard	9	udp	sink null	\N
6	systat	11	tcp	users	\N
7	daytime	13	tcp	\N	\N
8	daytime	13	udp	\N	\N
9	netstat	15	tcp	\N	\N
10	qotd	17	tcp	quote	\N
11	chargen	19	tcp	ttytst source	\N
12	chargen	19	udp	ttytst source	\N
13	ftp-data	20	tcp	\N	\N
14	ftp	21	tcp	\N	\N
15	fsp	21	udp	fspd	\N
16	ssh	22	tcp	\N	SSH Remote Login Protocol
17	telnet	23	tcp	\N	\N
18	smtp	25	tcp	mail	\N
19	time	37	tcp	timserver	\N
20	time	37	udp	timserver	\N
21	whois	43	tcp	nicname	\N
22	tacacs	49	tcp	\N	Login Host Protocol (TACACS)
23	tacacs	49	udp	\N	\N
24	domain	53	tcp	\N	Domain Name Server
25	domain	53	udp	\N	\N
26	bootps	67	udp	\N	\N
27	bootpc	68	udp	\N	\N
28	tftp	69	udp	\N	\N
29	gopher	70	tcp	\N	Internet Gopher
30	finger	79	tcp	\N	\N
31	http	80	tcp	www	WorldWideWeb HTTP
32	kerberos	88	tcp	kerberos5 krb5 kerberos-sec	Kerberos v5
33	kerberos	88	udp	kerberos5 krb5 kerberos-sec	Kerberos v5
34	iso-tsap	102	tcp	tsap	part of ISODE
35	acr-nema	104	tcp	dicom	Digital Imag. & Comm. 300
36	pop3	110	tcp	pop-3	POP version 3
37	sunrpc	111	tcp	portmapper	RPC 4.0 portmapper
38	sunrpc	111	udp	portmapper	\N
39	auth	113	tcp	authentication tap ident	\N
40	nntp	119	tcp	readnews untp	USENET News Transfer Protocol
41	ntp	123	udp	\N	Network Time Protocol
42	epmap	135	tcp	loc-srv	DCE endpoint resolution
43	netbios-ns	137	udp	\N	NETBIOS Name Service
44	netbios-dgm	138	udp	\N	NETBIOS Datagram Service
45	netbios-ssn	139	tcp	\N	NETBIOS session service
46	imap2	143	tcp	imap	Interim Mail Access P 2 and 4
47	snmp	161	tcp	\N	Simple Net Mgmt Protocol
48	snmp	161	udp	\N	\N
49	snmp-trap	162	tcp	snmptrap	Traps for SNMP
50	snmp-trap	162	udp	snmptrap	\N
51	cmip-man	163	tcp	\N	ISO mgmt over IP (CMOT)
52	cmip-man	163	udp	\N	\N
53	cmip-agent	164	tcp	\N	\N
54	cmip-agent	164	udp	\N	\N
55	mailq	174	tcp	\N	Mailer transport queue for Zmailer
56	xdmcp	177	udp	\N	X Display Manager Control Protocol
57	bgp	179	tcp	\N	Border Gateway Protocol
58	smux	199	tcp	\N	SNMP Unix Multiplexer
59	qmtp	209	tcp	\N	Quick Mail Transfer Protocol
60	z3950	210	tcp	wais	NISO Z39.50 database
61	ipx	213	udp	\N	IPX [RFC1234]
62	ptp-event	319	udp	\N	\N
63	ptp-general	320	udp	\N	\N
64	pawserv	345	tcp	\N	Perf Analysis Workbench
65	zserv	346	tcp	\N	Zebra server
66	rpc2portmap	369	tcp	\N	\N
67	rpc2portmap	369	udp	\N	Coda portmapper
68	codaauth2	370	tcp	\N	\N
69	codaauth2	370	udp	\N	Coda authentication server
70	clearcase	371	udp	Clearcase	\N
71	ldap	389	tcp	\N	Lightweight Directory Access Protocol
72	ldap	389	udp	\N	\N
73	svrloc	427	tcp	\N	Server Location
74	svrloc	427	udp	\N	\N
75	https	443	tcp	\N	http protocol over TLS/SSL
76	https	443	udp	\N	HTTP/3
77	snpp	444	tcp	\N	Simple Network Paging Protocol
78	microsoft-ds	445	tcp	\N	Microsoft Naked CIFS
79	kpasswd	464	tcp	\N	\N
80	kpasswd	464	udp	\N	\N
81	submissions	465	tcp	ssmtp smtps urd	Submission over TLS [RFC8314]
82	saft	487	tcp	\N	Simple Asynchronous File Transfer
83	isakmp	500	udp	\N	IPSEC key management
84	rtsp	554	tcp	\N	Real Time Stream Control Protocol
85	rtsp	554	udp	\N	\N
86	nqs	607	tcp	\N	Network Queuing system
87	asf-rmcp	623	udp	\N	ASF Remote Management and Control Protocol
88	qmqp	628	tcp	\N	\N
89	ipp	631	tcp	\N	Internet Printing Protocol
90	ldp	646	tcp	\N	Label Distribution Protocol
91	ldp	646	udp	\N	\N
92	exec	512	tcp	\N	\N
93	biff	512	udp	comsat	\N
94	login	513	tcp	\N	\N
95	who	513	udp	whod	\N
96	shell	514	tcp	cmd syslog	no passwords used
97	syslog	514	udp	\N	\N
98	printer	515	tcp	spooler	line printer spooler
99	talk	517	udp	\N	\N
100	ntalk	518	udp	\N	\N
101	route	520	udp	router routed	RIP
102	gdomap	538	tcp	\N	GNUstep distributed objects
103	gdomap	538	udp	\N	\N
104	uucp	540	tcp	uucpd	uucp daemon
105	klogin	543	tcp	\N	Kerberized `rlogin' (v5)
106	kshell	544	tcp	krcmd	Kerberized `rsh' (v5)
107	dhcpv6-client	546	udp	\N	\N
108	dhcpv6-server	547	udp	\N	\N
109	afpovertcp	548	tcp	\N	AFP over TCP
110	nntps	563	tcp	snntp	NNTP over SSL
111	submission	587	tcp	\N	Submission [RFC4409]
112	ldaps	636	tcp	\N	LDAP over SSL
113	ldaps	636	udp	\N	\N
114	tinc	655	tcp	\N	tinc control port
115	tinc	655	udp	\N	\N
116	silc	706	tcp	\N	\N
117	kerberos-adm	749	tcp	\N	Kerberos `kadmin' (v5)
118	domain-s	853	tcp	\N	DNS over TLS [RFC7858]
119	domain-s	853	udp	\N	DNS over DTLS [RFC8094]
120	rsync	873	tcp	\N	\N
121	ftps-data	989	tcp	\N	FTP over SSL (data)
122	ftps	990	tcp	\N	\N
123	telnets	992	tcp	\N	Telnet over SSL
124	imaps	993	tcp	\N	IMAP over SSL
125	pop3s	995	tcp	\N	POP-3 over SSL
126	socks	1080	tcp	\N	socks proxy server
127	proofd	1093	tcp	\N	\N
128	rootd	1094	tcp	\N	\N
129	openvpn	1194	tcp	\N	\N
130	openvpn	1194	udp	\N	\N
131	rmiregistry	1099	tcp	\N	Java RMI Registry
132	lotusnote	1352	tcp	lotusnotes	Lotus Note
133	ms-sql-s	1433	tcp	\N	Microsoft SQL Server
134	ms-sql-m	1434	udp	\N	Microsoft SQL Monitor
135	ingreslock	1524	tcp	\N	\N
136	datametrics	1645	tcp	old-radius	\N
137	datametrics	1645	udp	old-radius	\N
138	sa-msg-port	1646	tcp	old-radacct	\N
139	sa-msg-port	1646	udp	old-radacct	\N
140	kermit	1649	tcp	\N	\N
141	groupwise	1677	tcp	\N	\N
142	l2f	1701	udp	l2tp	\N
143	radius	1812	tcp	\N	\N
144	radius	1812	udp	\N	\N
145	radius-acct	1813	tcp	radacct	Radius Accounting
146	radius-acct	1813	udp	radacct	\N
147	cisco-sccp	2000	tcp	\N	Cisco SCCP
148	nfs	2049	tcp	\N	Network File System
149	nfs	2049	udp	\N	Network File System
150	gnunet	2086	tcp	\N	\N
151	gnunet	2086	udp	\N	\N
152	rtcm-sc104	2101	tcp	\N	RTCM SC-104 IANA 1/29/99
153	rtcm-sc104	2101	udp	\N	\N
154	gsigatekeeper	2119	tcp	\N	\N
155	gris	2135	tcp	\N	Grid Resource Information Server
156	cvspserver	2401	tcp	\N	CVS client/server operations
157	venus	2430	tcp	\N	codacon port
158	venus	2430	udp	\N	Venus callback/wbc interface
159	venus-se	2431	tcp	\N	tcp side effects
160	venus-se	2431	udp	\N	udp sftp side effect
161	codasrv	2432	tcp	\N	not used
162	codasrv	2432	udp	\N	server port
163	codasrv-se	2433	tcp	\N	tcp side effects
164	codasrv-se	2433	udp	\N	udp sftp side effect
165	mon	2583	tcp	\N	MON traps
166	mon	2583	udp	\N	\N
167	dict	2628	tcp	\N	Dictionary server
168	f5-globalsite	2792	tcp	\N	\N
169	gsiftp	2811	tcp	\N	\N
170	gpsd	2947	tcp	\N	\N
171	gds-db	3050	tcp	gds_db	InterBase server
172	icpv2	3130	udp	icp	Internet Cache Protocol
173	isns	3205	tcp	\N	iSNS Server Port
174	isns	3205	udp	\N	iSNS Server Port
175	iscsi-target	3260	tcp	\N	\N
176	mysql	3306	tcp	\N	\N
177	ms-wbt-server	3389	tcp	\N	\N
178	nut	3493	tcp	\N	Network UPS Tools
179	nut	3493	udp	\N	\N
180	distcc	3632	tcp	\N	distributed compiler
181	daap	3689	tcp	\N	Digital Audio Access Protocol
182	svn	3690	tcp	subversion	Subversion protocol
183	suucp	4031	tcp	\N	UUCP over SSL
184	sysrqd	4094	tcp	\N	sysrq daemon
185	sieve	4190	tcp	\N	ManageSieve Protocol
186	epmd	4369	tcp	\N	Erlang Port Mapper Daemon
187	remctl	4373	tcp	\N	Remote Authenticated Command Service
188	f5-iquery	4353	tcp	\N	F5 iQuery
189	ntske	4460	tcp	\N	Network Time Security Key Establishment
190	ipsec-nat-t	4500	udp	\N	IPsec NAT-Traversal [RFC3947]
191	iax	4569	udp	\N	Inter-Asterisk eXchange
192	mtn	4691	tcp	\N	monotone Netsync Protocol
193	radmin-port	4899	tcp	\N	RAdmin Port
194	sip	5060	tcp	\N	Session Initiation Protocol
195	sip	5060	udp	\N	\N
196	sip-tls	5061	tcp	\N	\N
197	sip-tls	5061	udp	\N	\N
198	xmpp-client	5222	tcp	jabber-client	Jabber Client Connection
199	xmpp-server	5269	tcp	jabber-server	Jabber Server Connection
200	cfengine	5308	tcp	\N	\N
201	mdns	5353	udp	\N	Multicast DNS
202	postgresql	5432	tcp	postgres	PostgreSQL Database
203	freeciv	5556	tcp	rptp	Freeciv gameplay
204	amqps	5671	tcp	\N	AMQP protocol over TLS/SSL
205	amqp	5672	tcp	\N	\N
206	amqp	5672	sctp	\N	\N
207	x11	6000	tcp	x11-0	X Window System
208	x11-1	6001	tcp	\N	\N
209	x11-2	6002	tcp	\N	\N
210	x11-3	6003	tcp	\N	\N
211	x11-4	6004	tcp	\N	\N
212	x11-5	6005	tcp	\N	\N
213	x11-6	6006	tcp	\N	\N
214	x11-7	6007	tcp	\N	\N
215	gnutella-svc	6346	tcp	\N	gnutella
216	gnutella-svc	6346	udp	\N	\N
217	gnutella-rtr	6347	tcp	\N	gnutella
218	gnutella-rtr	6347	udp	\N	\N
219	redis	6379	tcp	\N	\N
220	sge-qmaster	6444	tcp	sge_qmaster	Grid Engine Qmaster Service
221	sge-execd	6445	tcp	sge_execd	Grid Engine Execution Service
222	mysql-proxy	6446	tcp	\N	MySQL Proxy
223	babel	6696	udp	\N	Babel Routing Protocol
224	ircs-u	6697	tcp	\N	Internet Relay Chat via TLS/SSL
225	bbs	7000	tcp	\N	\N
226	afs3-fileserver	7000	udp	\N	\N
227	afs3-callback	7001	udp	\N	callbacks to cache managers
228	afs3-prserver	7002	udp	\N	users & groups database
229	afs3-vlserver	7003	udp	\N	volume location database
230	afs3-kaserver	7004	udp	\N	AFS/Kerberos authentication
231	afs3-volser	7005	udp	\N	volume managment server
232	afs3-bos	7007	udp	\N	basic overseer process
233	afs3-update	7008	udp	\N	server-to-server updater
234	afs3-rmtsys	7009	udp	\N	remote cache manager service
235	font-service	7100	tcp	xfs	X Font Service
236	http-alt	8080	tcp	webcache	WWW caching service
237	puppet	8140	tcp	\N	The Puppet master service
238	bacula-dir	9101	tcp	\N	Bacula Director
239	bacula-fd	9102	tcp	\N	Bacula File Daemon
240	bacula-sd	9103	tcp	\N	Bacula Storage Daemon
241	xmms2	9667	tcp	\N	Cross-platform Music Multiplexing System
242	nbd	10809	tcp	\N	Linux Network Block Device
243	zabbix-agent	10050	tcp	\N	Zabbix Agent
244	zabbix-trapper	10051	tcp	\N	Zabbix Trapper
245	amanda	10080	tcp	\N	amanda backup services
246	dicom	11112	tcp	\N	\N
247	hkp	11371	tcp	\N	OpenPGP HTTP Keyserver
248	db-lsp	17500	tcp	\N	Dropbox LanSync Protocol
249	dcap	22125	tcp	\N	dCache Access Protocol
250	gsidcap	22128	tcp	\N	GSI dCache Access Protocol
251	wnn6	22273	tcp	\N	wnn6
252	rtmp	1	ddp	\N	Routing Table Maintenance Protocol
253	nbp	2	ddp	\N	Name Binding Protocol
254	echo	4	ddp	\N	AppleTalk Echo Protocol
255	zip	6	ddp	\N	Zone Information Protocol
256	kerberos4	750	udp	kerberos-iv kdc	Kerberos (server)
257	kerberos4	750	tcp	kerberos-iv kdc	\N
258	kerberos-master	751	udp	kerberos_master	Kerberos authentication
259	kerberos-master	751	tcp	\N	\N
260	passwd-server	752	udp	passwd_server	Kerberos passwd server
261	krb-prop	754	tcp	krb_prop krb5_prop hprop	Kerberos slave propagation
262	zephyr-srv	2102	udp	\N	Zephyr server
263	zephyr-clt	2103	udp	\N	Zephyr serv-hm connection
264	zephyr-hm	2104	udp	\N	Zephyr hostmanager
265	iprop	2121	tcp	\N	incremental propagation
266	supfilesrv	871	tcp	\N	Software Upgrade Protocol server
267	supfiledbg	1127	tcp	\N	Software Upgrade Protocol debugging
268	poppassd	106	tcp	\N	Eudora
269	moira-db	775	tcp	moira_db	Moira database
270	moira-update	777	tcp	moira_update	Moira update protocol
271	moira-ureg	779	udp	moira_ureg	Moira user registration
272	spamd	783	tcp	\N	spamassassin daemon
273	skkserv	1178	tcp	\N	skk jisho server port
274	predict	1210	udp	\N	predict -- satellite tracking
275	rmtcfg	1236	tcp	\N	Gracilis Packeten remote config server
276	xtel	1313	tcp	\N	french minitel
277	xtelw	1314	tcp	\N	french minitel
278	zebrasrv	2600	tcp	\N	zebra service
279	zebra	2601	tcp	\N	zebra vty
280	ripd	2602	tcp	\N	ripd vty (zebra)
281	ripngd	2603	tcp	\N	ripngd vty (zebra)
282	ospfd	2604	tcp	\N	ospfd vty (zebra)
283	bgpd	2605	tcp	\N	bgpd vty (zebra)
284	ospf6d	2606	tcp	\N	ospf6d vty (zebra)
285	ospfapi	2607	tcp	\N	OSPF-API
286	isisd	2608	tcp	\N	ISISd vty (zebra)
287	fax	4557	tcp	\N	FAX transmission service (old)
288	hylafax	4559	tcp	\N	HylaFAX client-server protocol (new)
289	munin	4949	tcp	lrrd	Munin
290	rplay	5555	udp	\N	RPlay audio service
291	nrpe	5666	tcp	\N	Nagios Remote Plugin Executor
292	nsca	5667	tcp	\N	Nagios Agent - NSCA
293	canna	5680	tcp	\N	cannaserver
294	syslog-tls	6514	tcp	\N	Syslog over TLS [RFC5425]
295	sane-port	6566	tcp	sane saned	SANE network scanner daemon
296	ircd	6667	tcp	\N	Internet Relay Chat
297	zope-ftp	8021	tcp	\N	zope management by ftp
298	tproxy	8081	tcp	\N	Transparent Proxy
299	omniorb	8088	tcp	\N	OmniORB
300	clc-build-daemon	8990	tcp	\N	Common lisp build daemon
301	xinetd	9098	tcp	\N	\N
302	git	9418	tcp	\N	Git Version Control System
303	zope	9673	tcp	\N	zope server
304	webmin	10000	tcp	\N	\N
305	kamanda	10081	tcp	\N	amanda backup services (Kerberos)
306	amandaidx	10082	tcp	\N	amanda backup services
307	amidxtape	10083	tcp	\N	amanda backup services
308	sgi-cmsd	17001	udp	\N	Cluster membership services daemon
309	sgi-crsd	17002	udp	\N	\N
310	sgi-gcd	17003	udp	\N	SGI Group membership daemon
311	sgi-cad	17004	tcp	\N	Cluster Admin daemon
312	binkp	24554	tcp	\N	binkp fidonet protocol
313	asp	27374	tcp	\N	Address Search Protocol
314	asp	27374	udp	\N	\N
315	csync2	30865	tcp	\N	cluster synchronization tool
316	dircproxy	57000	tcp	\N	Detachable IRC Proxy
317	tfido	60177	tcp	\N	fidonet EMSI over telnet
318	fido	60179	tcp	\N	fidonet EMSI over TCP
\.


--
-- PostgreSQL database dump complete
--

